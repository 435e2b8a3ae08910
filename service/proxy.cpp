/*
 * Decides which address a client is known by when requests come through reverse proxies.
 * Configured text becomes AddressBlocks in parseAddressBlock(), TrustedProxies holds them, and
 * client() walks the forwarded header against them. Addresses are brought to one form by
 * plainAddress() before they are compared, so an IPv4-mapped IPv6 peer matches an IPv4 block.
 * client() does not test peer itself: call trusts(peer) first, and use the header only when it
 * answers true.
 */
#include "service/proxy.h"

#include <array>
#include <charconv>

namespace kel::service {
namespace {

namespace ip = boost::asio::ip;

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// An entry of X-Forwarded-For as an address: "192.0.2.1", "2001:db8::1", "[2001:db8::1]" or
// with a port ("192.0.2.1:5000", "[2001:db8::1]:5000"), as some proxies write it.
std::optional<ip::address> entryAddress(std::string_view entry) {
  entry = trimmed(entry);
  if (!entry.empty() && entry.front() == '[') {
    const auto close = entry.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[2001:db8::1]:5000" the bracket closes at 12, so 11 characters are taken; a port after
    // it is dropped unread.
    entry = entry.substr(1, close - 1);
  } else if (entry.find(':') == entry.rfind(':') && entry.find(':') != std::string_view::npos) {
    entry = entry.substr(0, entry.find(':'));  // IPv4 with a port
  }
  boost::system::error_code error;
  const auto address = ip::make_address(std::string(entry), error);
  if (error) return std::nullopt;
  return plainAddress(address);
}

// The address's bytes, left-aligned (an IPv4 address fills the first four).
std::array<unsigned char, 16> bytesOf(const ip::address& address) {
  std::array<unsigned char, 16> bytes{};
  if (address.is_v4()) {
    const auto v4 = address.to_v4().to_bytes();
    std::copy(v4.begin(), v4.end(), bytes.begin());
  } else {
    bytes = address.to_v6().to_bytes();
  }
  return bytes;
}

}  // namespace

ip::address plainAddress(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

bool AddressBlock::contains(const ip::address& given) const {
  const ip::address address = plainAddress(given);
  // Without this an IPv4 block would be compared with the leading bytes of an IPv6 address.
  if (address.is_v4() != network.is_v4()) return false;
  const auto a = bytesOf(address);
  const auto n = bytesOf(network);
  for (unsigned bit = 0; bit < prefix; ++bit) {
    const unsigned mask = 0x80u >> (bit % 8);
    if ((a[bit / 8] & mask) != (n[bit / 8] & mask)) return false;
  }
  return true;
}

std::optional<AddressBlock> parseAddressBlock(std::string_view text) {
  const auto slash = text.find('/');
  boost::system::error_code error;
  const auto address = ip::make_address(std::string(text.substr(0, slash)), error);
  if (error) return std::nullopt;
  AddressBlock block{plainAddress(address), 0};
  const unsigned most = block.network.is_v4() ? 32 : 128;
  block.prefix = most;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    const auto [end, failed] =
        std::from_chars(digits.data(), digits.data() + digits.size(), block.prefix);
    // from_chars() stops at the first non-digit, so end must reach the end of the text: "8x" is
    // refused.
    if (digits.empty() || failed != std::errc{} || end != digits.data() + digits.size() ||
        block.prefix > most) {
      return std::nullopt;
    }
  }
  // Host bits beyond the prefix: the block is not what its author meant.
  const auto bytes = bytesOf(block.network);
  for (unsigned bit = block.prefix; bit < most; ++bit) {
    if (bytes[bit / 8] & (0x80u >> (bit % 8))) return std::nullopt;
  }
  return block;
}

bool TrustedProxies::trusts(const ip::address& peer) const {
  for (const AddressBlock& block : blocks_) {
    if (block.contains(peer)) return true;
  }
  return false;
}

std::string TrustedProxies::client(const ip::address& peer, std::string_view forwardedFor) const {
  std::optional<ip::address> client;
  std::string_view rest = forwardedFor;
  // From the right: each trusted hop names the one before it.
  while (!trimmed(rest).empty()) {
    const auto comma = rest.rfind(',');
    const std::string_view entry = comma == std::string_view::npos ? rest : rest.substr(comma + 1);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(0, comma);
    const auto address = entryAddress(entry);
    if (!address) break;  // not an address: what lies left of it cannot be believed
    client = address;
    if (!trusts(*address)) break;
  }
  return (client ? *client : plainAddress(peer)).to_string();
}

}  // namespace kel::service

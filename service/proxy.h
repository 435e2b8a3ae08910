// Clients behind a reverse proxy: which peers are trusted proxies (--trusted-proxy CIDR), and the
// client address a trusted proxy forwards in X-Forwarded-For. Anyone may send that header; only
// the entries added by trusted proxies are believed, read from the right.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace kel::service {

// The address a client is known by: an IPv4 client of an IPv6 socket (::ffff:192.0.2.1) as its
// IPv4 address, so that it is one client however it reaches the service.
boost::asio::ip::address plainAddress(const boost::asio::ip::address& address);

// An address block: 10.0.0.0/8, 2001:db8::/32, or one address (a /32 or /128).
struct AddressBlock {
  boost::asio::ip::address network;
  unsigned prefix = 0;

  bool contains(const boost::asio::ip::address& address) const;
};

// The block text names, or nothing when it is not one (host bits set are refused, as a typo).
std::optional<AddressBlock> parseAddressBlock(std::string_view text);

class TrustedProxies {
 public:
  TrustedProxies() = default;
  explicit TrustedProxies(std::vector<AddressBlock> blocks) : blocks_(std::move(blocks)) {}

  bool empty() const { return blocks_.empty(); }
  bool trusts(const boost::asio::ip::address& peer) const;
  // The client of a request from a trusted proxy peer: the right-most X-Forwarded-For entry
  // that is not a trusted proxy itself (the left-most when all are); peer when the header is
  // missing or its entry is not an address.
  std::string client(const boost::asio::ip::address& peer, std::string_view forwardedFor) const;

 private:
  std::vector<AddressBlock> blocks_;
};

}  // namespace kel::service

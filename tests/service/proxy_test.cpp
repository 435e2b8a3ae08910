// Who the client is behind a trusted proxy, and the command line of operations: several
// addresses, trusted proxies, the log's form and file.
#include <gtest/gtest.h>

#include "service/options.h"
#include "service/proxy.h"

namespace kel::service {
namespace {

namespace ip = boost::asio::ip;

TEST(ProxyTest, AddressBlocksHoldTheirAddressesAndRefuseHostBitsAndNonsense) {
  const struct {
    const char* block;
    const char* address;
    bool inside;
  } cases[] = {
      {"10.0.0.0/8", "10.200.3.4", true},        {"10.0.0.0/8", "11.0.0.1", false},
      {"127.0.0.1", "127.0.0.1", true},          {"127.0.0.1", "127.0.0.2", false},
      {"192.168.4.0/22", "192.168.7.255", true}, {"192.168.4.0/22", "192.168.8.0", false},
      {"2001:db8::/32", "2001:db8:1::7", true},  {"2001:db8::/32", "2001:db9::1", false},
      {"127.0.0.1", "::ffff:127.0.0.1", true},   {"::1", "127.0.0.1", false},
      {"0.0.0.0/0", "203.0.113.9", true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(std::string(test.block) + " " + test.address);
    const auto block = parseAddressBlock(test.block);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->contains(ip::make_address(test.address)), test.inside);
  }
  for (const char* refused :
       {"10.0.0.1/8", "10.0.0.0/33", "::1/129", "localhost", "10.0.0.0/", "10.0.0.0/x", ""}) {
    EXPECT_FALSE(parseAddressBlock(refused).has_value()) << refused;
  }
}

TEST(ProxyTest, TheClientIsTheRightMostEntryThatIsNotATrustedProxy) {
  const TrustedProxies trusted({*parseAddressBlock("127.0.0.1"), *parseAddressBlock("10.0.0.0/8")});
  const auto peer = ip::make_address("127.0.0.1");
  const struct {
    const char* forwarded;
    const char* client;
  } cases[] = {
      {"", "127.0.0.1"},                             // no header: the proxy itself
      {"203.0.113.7", "203.0.113.7"},                // one hop
      {"198.51.100.1, 203.0.113.7", "203.0.113.7"},  // the left one is the client's word
      {"203.0.113.7, 10.1.2.3", "203.0.113.7"},      // through a second trusted proxy
      {"10.9.9.9, 10.1.2.3", "10.9.9.9"},            // all trusted: the left-most
      {"spoofed, 203.0.113.7", "203.0.113.7"},       // what is left of it is not read
      {"203.0.113.7, not-an-address", "127.0.0.1"},  // the last hop is nonsense
      {"[2001:db8::5]:4711", "2001:db8::5"},         // with a port, as some proxies write
      {"203.0.113.7:5000", "203.0.113.7"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(trusted.client(peer, test.forwarded), test.client) << test.forwarded;
  }
  EXPECT_TRUE(trusted.trusts(ip::make_address("10.3.3.3")));
  EXPECT_FALSE(trusted.trusts(ip::make_address("127.0.0.2")));
}

TEST(ProxyTest, TheCommandLineTakesSeveralAddressesButNotTwiceTheSame) {
  const CommandLine two =
      parseCommandLine({"--key-file", "/k", "--listen", "127.0.0.1:8931", "--listen", "[::1]:8932",
                        "--trusted-proxy", "10.0.0.0/8", "--trusted-proxy", "::1", "--log-format",
                        "journal", "--log-file", "/l"});
  ASSERT_EQ(two.problem, "");
  ASSERT_EQ(two.options.listen.size(), 2u);
  EXPECT_EQ(two.options.host, "127.0.0.1");
  EXPECT_EQ(two.options.port, 8931);
  EXPECT_EQ(two.options.listen[1].host, "::1");
  EXPECT_EQ(two.options.listen[1].port, 8932);
  EXPECT_EQ(two.options.trustedProxies.size(), 2u);
  EXPECT_EQ(two.options.logFormat, LogFormat::Journal);
  EXPECT_EQ(two.options.logFile, "/l");

  EXPECT_NE(parseCommandLine({"--key-file", "/k", "--listen", "[::1]:8931", "--listen", "::1:8931"})
                .problem,
            "");
  EXPECT_NE(parseCommandLine({"--key-file", "/k", "--trusted-proxy", "10.0.0.1/8"}).problem, "");
  EXPECT_NE(parseCommandLine({"--key-file", "/k", "--log-format", "json"}).problem, "");
  // Two free ports are two addresses.
  EXPECT_EQ(
      parseCommandLine({"--key-file", "/k", "--listen", "127.0.0.1:0", "--listen", "127.0.0.1:0"})
          .problem,
      "");
}

}  // namespace
}  // namespace kel::service

// Where a service URL's live transcription is: the socket's host, port, Host header and target.
#include <gtest/gtest.h>

#include <string>

#include "tools/kel/live_socket.h"

namespace kel::tool {
namespace {

constexpr const char* kPath = "/v1/realtime?intent=transcription";

TEST(LiveSocketAddressTest, AServiceUrlNamesItsSocket) {
  const struct {
    const char* url;
    bool tls;
    const char* host;
    const char* port;
    const char* authority;
    const char* target;
  } cases[] = {
      {"http://speech.example", false, "speech.example", "80", "speech.example", kPath},
      {"https://speech.example", true, "speech.example", "443", "speech.example", kPath},
      {"http://127.0.0.1:8931", false, "127.0.0.1", "8931", "127.0.0.1:8931", kPath},
      // Behind a proxy, below a path of its own.
      {"https://proxy.example:8443/speech/", true, "proxy.example", "8443", "proxy.example:8443",
       "/speech/v1/realtime?intent=transcription"},
      {"http://[::1]:9000", false, "::1", "9000", "[::1]:9000", kPath},
      {"http://[::1]", false, "::1", "80", "[::1]", kPath},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto address = socketAddress(c.url, kPath);
    ASSERT_TRUE(address);
    EXPECT_EQ(address->tls, c.tls);
    EXPECT_EQ(address->host, c.host);
    EXPECT_EQ(address->port, c.port);
    EXPECT_EQ(address->authority, c.authority);
    EXPECT_EQ(address->target, c.target);
  }
}

TEST(LiveSocketAddressTest, WhatIsNoServiceUrlIsRefused) {
  for (const char* url :
       {"ftp://speech.example", "ws://speech.example", "speech.example", "http://", "http://:80",
        "http://speech.example:0", "http://speech.example:65536", "http://speech.example:8x",
        "http://user@speech.example", "http://[::1", "http://[::1]x",
        "http://speech.example/?key=1", "http://speech.example/#top"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(socketAddress(url, kPath));
  }
}

}  // namespace
}  // namespace kel::tool

// Where the recognition service lives: what the upload connects to and names in its header
// block.
#pragma once

#include <cstdint>

#include "kel.h"
#include "platform/http.h"

namespace kel::upload {

struct Endpoint {
  // API host name: connection target and Host line. An IPv6 literal may be given bare or in
  // brackets; the Host line names it in brackets.
  const KelChar* host;
  std::uint16_t port;  // TCP port
  platform::HttpScheme scheme;
  const KelChar* website;  // host name of the service's web site: Origin and Referer lines
};

}  // namespace kel::upload

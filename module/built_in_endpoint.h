// The recognition service's endpoint built into the library: the build settings
// KEL_SERVICE_HOST, KEL_SERVICE_PORT, KEL_SERVICE_SCHEME and KEL_SERVICE_WEBSITE.
#pragma once

#include "module/build_config.h"
#include "upload/endpoint.h"

namespace kel::module {

inline constexpr upload::Endpoint kBuiltInEndpoint {
  KEL_SERVICE_HOST_TEXT, KEL_SERVICE_PORT_NUMBER,
#if defined(KEL_SERVICE_SCHEME_https)
      platform::HttpScheme::Https,
#else
      platform::HttpScheme::Http,
#endif
      KEL_SERVICE_WEBSITE_TEXT,
};

}  // namespace kel::module

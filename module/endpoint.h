// The recognition service's endpoint as configured into this build.
#pragma once

#include "module/build_config.h"
#include "upload/speech_upload.h"

namespace kel::module {

inline constexpr upload::Endpoint kServiceEndpoint {
  KEL_SERVICE_HOST_TEXT, KEL_SERVICE_PORT_NUMBER,
#if defined(KEL_SERVICE_SCHEME_https)
      platform::HttpScheme::Https,
#else
      platform::HttpScheme::Http,
#endif
      KEL_SERVICE_WEBSITE_TEXT,
};

}  // namespace kel::module

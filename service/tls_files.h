// The TLS certificate and key the service serves: read into a server context, and what an
// operator should hear of the certificate (expired, not yet valid, expiring soon, naming other
// hosts) at start and at each reload.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "service/problem.h"

namespace kel::service {

struct TlsFiles {
  std::string certificateFile;  // PEM chain, the server's certificate first
  std::string keyFile;          // PEM private key
};

// A server context (TLS 1.2 and later) with the chain and its key; a key that is not the
// certificate's is refused.
Outcome<std::shared_ptr<boost::asio::ssl::context>> makeTlsContext(const TlsFiles& files);

struct CertificateCheck {
  std::chrono::system_clock::time_point notAfter;
  std::vector<std::string> warnings;  // each a sentence for the log
};

// Reads the chain's first certificate and judges it at now for hosts (the listening host
// names and addresses; wildcard addresses are skipped).
Outcome<CertificateCheck> checkCertificate(const std::string& certificateFile,
                                           const std::vector<std::string>& hosts,
                                           std::chrono::system_clock::time_point now);

// Certificates that end within this are warned of.
inline constexpr std::chrono::hours kCertificateWarnAhead{14 * 24};

}  // namespace kel::service

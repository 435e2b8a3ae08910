/*
 * Loads a PEM certificate chain and its private key into an OpenSSL server context, and separately
 * judges the certificate's dates and host names. makeTlsContext refuses at the first step that
 * fails, so a caller gets either a complete context or a reason. checkCertificate opens the
 * certificate file again by itself and needs no context; it fails when the file cannot be read as
 * a certificate, and reports what it finds in a readable one as warnings. The two share no state,
 * so neither has to run before the other.
 */
#include "service/tls_files.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <boost/asio/ip/address.hpp>

namespace kel::service {
namespace {

namespace ssl = boost::asio::ssl;

// unique_ptr skips its deleter for a null pointer, so a failed fopen does not reach fclose, which
// must not be given null.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};

// Certificate times are in UTC, so the parts go through timegm; mktime would shift them by the
// local time zone. A missing or unparsable time becomes the clock's epoch, which as an end date
// reads as long expired.
std::chrono::system_clock::time_point timeOf(const ASN1_TIME* time) {
  std::tm parts{};
  if (!time || ASN1_TIME_to_tm(time, &parts) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&parts));
}

std::string dateText(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%SZ", &utc);
  return text;
}

bool wildcardAddress(const std::string& host) {
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(host, error);
  return !error && address.is_unspecified();
}

// Why a file cannot be read, in the system's words; empty when it can. OpenSSL names a file it
// cannot open only as a library error without a reason.
std::string unreadable(const std::string& path) {
  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  return file ? std::string() : std::strerror(errno);
}

}  // namespace

Outcome<std::shared_ptr<ssl::context>> makeTlsContext(const TlsFiles& files) {
  for (const auto& [what, path] :
       {std::pair{"certificate", &files.certificateFile}, std::pair{"key", &files.keyFile}}) {
    if (const std::string why = unreadable(*path); !why.empty()) {
      return Problem::lasting("the TLS " + std::string(what) + " " + *path + " cannot be read",
                              why);
    }
  }
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                       ssl::context::single_dh_use);
  boost::system::error_code error;
  context->use_certificate_chain_file(files.certificateFile, error);
  if (error) {
    return Problem::lasting("the TLS certificate " + files.certificateFile + " cannot be used",
                            error.message());
  }
  context->use_private_key_file(files.keyFile, ssl::context::pem, error);
  if (error) {
    return Problem::lasting("the TLS key " + files.keyFile + " cannot be used", error.message());
  }
  // Each file can be well formed and the two still not belong together, so the key is compared
  // with the certificate's public key; both must be loaded by then.
  if (SSL_CTX_check_private_key(context->native_handle()) != 1) {
    return Problem::lasting("the TLS key " + files.keyFile + " is not the key of " +
                            files.certificateFile);
  }
  return context;
}

Outcome<CertificateCheck> checkCertificate(const std::string& certificateFile,
                                           const std::vector<std::string>& hosts,
                                           std::chrono::system_clock::time_point now) {
  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(certificateFile.c_str(), "rb"));
  if (!file) return Problem::lasting("the TLS certificate " + certificateFile + " cannot be read");
  const std::unique_ptr<X509, CertificateFree> certificate(
      PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
  if (!certificate) {
    return Problem::lasting("the TLS certificate " + certificateFile + " is not a PEM certificate");
  }
  CertificateCheck check;
  check.notAfter = timeOf(X509_get0_notAfter(certificate.get()));
  const auto notBefore = timeOf(X509_get0_notBefore(certificate.get()));
  const std::string what = "the TLS certificate " + certificateFile;
  // The branches exclude one another, so a certificate gets at most one warning about its dates,
  // with expiry tested first.
  if (now >= check.notAfter) {
    check.warnings.push_back(what + " expired on " + dateText(check.notAfter) +
                             ": clients refuse it");
  } else if (now < notBefore) {
    check.warnings.push_back(what + " is not valid before " + dateText(notBefore) +
                             ": clients refuse it until then (is the clock right?)");
  } else if (check.notAfter - now < kCertificateWarnAhead) {
    // Whole days, rounded down: 335 hours left gives 13, and less than 24 hours gives 0. Exactly
    // 14 days left is not yet inside the warning span.
    const auto days =
        std::chrono::duration_cast<std::chrono::hours>(check.notAfter - now).count() / 24;
    check.warnings.push_back(what + " expires on " + dateText(check.notAfter) + ", in " +
                             std::to_string(days) + " days: renew it and send SIGHUP");
  }
  for (const std::string& host : hosts) {
    if (host.empty() || wildcardAddress(host)) continue;
    boost::system::error_code error;
    boost::asio::ip::make_address(host, error);
    // A host that does not parse as an address is matched as a DNS name, an address against the
    // certificate's IP entries. Both calls return 1 for a match, so comparing with 1 makes an
    // error count as not named.
    const bool matches =
        error ? X509_check_host(certificate.get(), host.c_str(), host.size(), 0, nullptr) == 1
              : X509_check_ip_asc(certificate.get(), host.c_str(), 0) == 1;
    if (!matches) check.warnings.push_back(what + " does not name " + host);
  }
  return check;
}

}  // namespace kel::service

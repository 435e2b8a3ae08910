// What the service says of its certificate, at start and on SIGHUP: judged at given times
// against a certificate made here with openssl.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "service/tls_files.h"

namespace kel::service {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;

// Makes two self-signed certificates with their keys through the openssl tool before each test and
// puts them through checkCertificate and makeTlsContext. The files stay as they are for the date
// cases: the time handed in moves instead, so one certificate of 30 days serves as valid, ending
// soon, expired and not yet valid. Pairs a and b have keys of their own, which gives a certificate
// and a key that do not belong together. TearDown removes the folder with all of it.
class TlsFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kel-tls-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs a buffer it may change, and dir can
    // take the path only afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    // 30 days from now, for a name and an address.
    for (const char* name : {"a", "b"}) {
      // Without -nodes openssl would ask for a passphrase and the test would hang or fail. Its
      // messages are dropped, so the exit status alone tells of a failure.
      const std::string command =
          "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 "
          "-subj /CN=speech.example -addext subjectAltName=DNS:speech.example,IP:192.0.2.7 "
          "-keyout " +
          (dir / (std::string(name) + ".key")).string() + " -out " +
          (dir / (std::string(name) + ".pem")).string() + " 2>/dev/null";
      ASSERT_EQ(std::system(command.c_str()), 0) << "openssl is needed";
    }
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string file(const char* name) const { return (dir / name).string(); }

  fs::path dir;
};

TEST_F(TlsFilesTest, ACertificateIsWarnedOfWhenExpiredNotYetValidEndingSoonOrNamingOthers) {
  const auto now = std::chrono::system_clock::now();
  const struct {
    // Added to now: 20 days leaves 10 of the 30, 31 days is a day past the end, and minus 24 hours
    // falls before the start.
    std::chrono::system_clock::duration from;
    std::vector<std::string> hosts;
    const char* warning;  // nullptr: none
  } cases[] = {
      {hours(0), {"speech.example", "192.0.2.7", "0.0.0.0", "::"}, nullptr},
      {hours(0), {"other.example"}, "does not name other.example"},
      {hours(0), {"192.0.2.8"}, "does not name 192.0.2.8"},
      {hours(24 * 20), {}, "expires on "},
      {hours(24 * 31), {}, "expired on "},
      {-hours(24), {}, "is not valid before "},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.warning ? test.warning : "none");
    const auto checked = checkCertificate(file("a.pem"), test.hosts, now + test.from);
    ASSERT_TRUE(checked) << checked.problem().forLog();
    if (!test.warning) {
      EXPECT_TRUE(checked->warnings.empty()) << checked->warnings.front();
      continue;
    }
    // The date cases name no hosts, so a warning about names cannot join the one expected.
    ASSERT_EQ(checked->warnings.size(), 1u);
    EXPECT_NE(checked->warnings[0].find(test.warning), std::string::npos) << checked->warnings[0];
  }
  const auto checked = checkCertificate(file("a.pem"), {}, now);
  ASSERT_TRUE(checked);
  // The minute of tolerance covers the time between openssl's stamp and the clock read here.
  EXPECT_NEAR(std::chrono::duration<double>(checked->notAfter - now).count(), 30 * 86400.0, 60);
  // This file is there and readable but holds a private key, no certificate.
  EXPECT_FALSE(checkCertificate(file("a.key"), {}, now));
  EXPECT_FALSE(checkCertificate(file("missing.pem"), {}, now));
}

TEST_F(TlsFilesTest, AKeyThatIsNotTheCertificatesIsRefused) {
  EXPECT_TRUE(makeTlsContext({file("a.pem"), file("a.key")}));
  const auto mismatched = makeTlsContext({file("a.pem"), file("b.key")});
  ASSERT_FALSE(mismatched);
  EXPECT_NE(mismatched.problem().reason.find(file("b.key")), std::string::npos);
  // A file that is not there is named as such, not as a library error without a reason.
  for (const TlsFiles& missing : {TlsFiles{file("missing.pem"), file("a.key")},
                                  TlsFiles{file("a.pem"), file("missing.key")}}) {
    const auto refused = makeTlsContext(missing);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.problem().forLog().find("missing."), std::string::npos)
        << refused.problem().forLog();
    EXPECT_NE(refused.problem().forLog().find("cannot be read: No such file or directory"),
              std::string::npos)
        << refused.problem().forLog();
  }
}

}  // namespace
}  // namespace kel::service

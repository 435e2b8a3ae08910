// https over the real client: a server whose certificate the system does not trust is refused,
// for a download and for an upload alike. The server is openssl's own test server on loopback
// with a freshly made self-signed certificate.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "download/file_download.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/http.h"
#include "support/wide.h"
#include "upload/speech_upload.h"

// POSIX leaves it to the program to declare environ. The spawn below passes it on so that the
// openssl child inherits the test's own environment.
extern char** environ;

namespace kel::platform {
namespace {

using test::TempDir;
using test::wide;
using test::widePath;

// sin_port stays 0 from the value initialisation, so bind lets the kernel pick an unused port and
// getsockname writes that choice back into the same struct. The probe has to be closed before the
// server can bind the port.
std::uint16_t freeLoopbackPort() {
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  return ntohs(address.sin_port);
}

// A completed TCP connect is the whole test. No TLS is spoken, so the result says that something
// listens, not that its certificate is any good.
bool accepts(std::uint16_t port) {
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected =
      ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(client);
  return connected;
}

// openssl s_server with a self-signed certificate for 127.0.0.1, stopped on destruction.
class SelfSignedServer {
 public:
  // Nothing is thrown when a step fails: pid_ is then -1, running() is false, and the test must
  // assert running() before it uses the port.
  explicit SelfSignedServer(const TempDir& dir) {
    cert_ = (dir / "cert.pem").string();
    key_ = (dir / "key.pem").string();
    const std::string make =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
        " -addext subjectAltName=IP:127.0.0.1 -keyout " +
        key_ + " -out " + cert_ + " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) return;
    port_ = freeLoopbackPort();
    const std::string accept = "127.0.0.1:" + std::to_string(port_);
    std::vector<std::string> args = {"openssl", "s_server", "-quiet", "-www", "-accept",
                                     accept,    "-cert",    cert_,    "-key", key_};
    // posix_spawnp wants mutable, null-terminated pointers. They point into args, which therefore
    // must not change or go away before the spawn call.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // A failed spawn leaves the pid unspecified, so it is set back to -1, the value that means no
    // child to wait for or stop.
    if (posix_spawnp(&pid_, "openssl", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Up to 100 tries 50 ms apart give the server about five seconds to start listening. The first
    // accepted connection, or a failed spawn, ends the wait early.
    for (int i = 0; i < 100 && pid_ > 0 && !accepts(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // waitpid reaps the child, so no zombie process is left behind for the rest of the test run.
  ~SelfSignedServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would signal and reap the same pid a second time.
  SelfSignedServer(const SelfSignedServer&) = delete;
  SelfSignedServer& operator=(const SelfSignedServer&) = delete;

  bool running() const { return pid_ > 0 && accepts(port_); }
  std::uint16_t port() const { return port_; }
  const std::string& certificate() const { return cert_; }

 private:
  std::string cert_;
  std::string key_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

TEST(Https, AServerTheSystemDoesNotTrustIsRefused) {
  ASSERT_TRUE(startNetwork());
  TempDir dir;
  SelfSignedServer server(dir);
  ASSERT_TRUE(server.running());
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";

  // The server itself answers a client that trusts its certificate.
  const std::string check =
      "curl -sf --max-time 10 -o /dev/null --cacert " + server.certificate() + " " + url;
  // Without this step, a server that answered nobody would let both refusals below pass for the
  // wrong reason.
  ASSERT_EQ(std::system(check.c_str()), 0);

  // Known content in the target shows whether a refused download truncates or replaces a file that
  // was already there.
  test::writeFile(dir / "page.html", "previous");
  EXPECT_EQ(download::fileDownload({systemFiles(), systemHttp()}, wide(url).c_str(),
                                   widePath(dir / "page.html").c_str()),
            KEL_DOWNLOAD_URL_FAILED);
  EXPECT_EQ(test::readFile(dir / "page.html"), "previous");

  test::writeFile(dir / "in.wav", "RIFF");
  const upload::Endpoint endpoint{u"127.0.0.1", server.port(), HttpScheme::Https, u"w"};
  EXPECT_EQ(upload::speechUpload({systemClock(), systemFiles(), systemHttp()}, endpoint,
                                 widePath(dir / "in.wav").c_str(), u"key",
                                 widePath(dir / "reply.json").c_str()),
            KEL_SPEECH_SEND_FAILED);
  // A refused upload must not leave even an empty reply file.
  EXPECT_FALSE(std::filesystem::exists(dir / "reply.json"));
}

}  // namespace
}  // namespace kel::platform

// The upload against nginx listening on [::1]: a server that checks the Host line refuses one
// that names an IPv6 literal without brackets, so the upload's answer shows that the line is
// right. nginx runs in the foreground, one process, from a configuration in a temporary folder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/http.h"
#include "support/wide.h"
#include "upload/speech_upload.h"

// Uploads a small wave file to a real nginx on IPv6 loopback and checks the return code and the
// stored reply. The server class picks a port, writes a configuration that answers every path with
// one fixed text, spawns nginx and waits until a connection succeeds. The test then uploads once
// per spelling of the host and compares the reply file with that text. Configuration, logs and
// body files share one temporary folder, so the folder's object has to outlive the server's.
extern char** environ;

namespace kel::upload {
namespace {

using test::TempDir;
using test::widePath;

// Placed between single quotes in the configuration and compared byte for byte later, so it must
// hold no single quote and no dollar sign, which nginx would read as a variable.
constexpr char kAnswer[] = R"({"jobID":"nginx"})";

// An IPv6 loopback port free at the time of the call.
std::uint16_t freeIpv6Port() {
  const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  socklen_t size = sizeof address;
  std::uint16_t port = 0;
  // The address still has port 0, so bind lets the kernel choose and getsockname reads the choice
  // back.
  if (probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin6_port);
  }
  // Closed before returning, since nginx could not bind the port while the probe held it.
  if (probe >= 0) ::close(probe);
  return port;
}

bool accepts(std::uint16_t port) {
  const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = htons(port);
  const bool connected =
      ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(probe);
  return connected;
}

class Nginx {
 public:
  explicit Nginx(const std::filesystem::path& prefix) : port_(freeIpv6Port()) {
    const std::string folder = prefix.string();
    // Without "daemon off" the spawned process would fork and exit, and pid_ would name a process
    // that is gone. The folder goes in unquoted, so its path must hold no space or semicolon.
    test::writeFile(prefix / "nginx.conf",
                    "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                    "pid " +
                        folder + "/nginx.pid;\nerror_log " + folder +
                        "/error.log;\n"
                        "events { worker_connections 16; }\n"
                        "http {\n  access_log off;\n"
                        "  client_body_temp_path " +
                        folder +
                        "/body;\n"
                        "  proxy_temp_path " +
                        folder +
                        "/proxy;\n"
                        "  fastcgi_temp_path " +
                        folder +
                        "/fastcgi;\n"
                        "  uwsgi_temp_path " +
                        folder +
                        "/uwsgi;\n"
                        "  scgi_temp_path " +
                        folder +
                        "/scgi;\n"
                        "  server {\n    listen [::1]:" +
                        std::to_string(port_) +
                        ";\n"
                        "    location / { return 200 '" +
                        kAnswer + "'; }\n  }\n}\n");
    std::string program = "nginx";
    std::string prefixFlag = "-p";
    std::string configFlag = "-c";
    std::string config = folder + "/nginx.conf";
    // Given on the command line too, so that messages from before the configuration is read reach
    // the file the test prints.
    std::string errorFlag = "-e";
    std::string errorLog = folder + "/error.log";
    char* argv[] = {program.data(),
                    prefixFlag.data(),
                    const_cast<char*>(folder.c_str()),
                    configFlag.data(),
                    config.data(),
                    errorFlag.data(),
                    errorLog.data(),
                    nullptr};
    // posix_spawnp returns its error instead of setting errno and leaves the pid unspecified on
    // failure, hence the reset to -1.
    if (::posix_spawnp(&pid_, "nginx", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    // Up to 100 probes 50 ms apart, so about 5 seconds at the longest.
    for (int i = 0; pid_ > 0 && i < 100 && !accepts(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Nginx() {
    // The guard matters because kill with -1 would signal every process the user may signal.
    // Waiting afterwards reaps the child and makes sure it has ended before its folder goes.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  // Probes again, because the constructor's loop also ends when its tries run out.
  bool ready() const { return pid_ > 0 && accepts(port_); }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
};

bool nginxInstalled() {
  for (const char* folder : {"/usr/sbin", "/usr/bin", "/sbin", "/usr/local/sbin"}) {
    if (std::filesystem::exists(std::filesystem::path(folder) / "nginx")) return true;
  }
  return false;
}

TEST(SpeechUploadToNginx, ReachesItOnIpv6WithAHostLineItAccepts) {
  if (!nginxInstalled()) GTEST_SKIP() << "nginx is not installed (the Linux leg installs it)";
  ASSERT_TRUE(platform::startNetwork());
  // Declared before the server and therefore destroyed after it.
  TempDir dir;
  Nginx nginx(dir.path());
  ASSERT_TRUE(nginx.ready()) << test::readFile(dir / "error.log");

  std::string wave(1500, '\0');
  for (std::size_t i = 0; i < wave.size(); ++i) wave[i] = static_cast<char>(i * 7);
  test::writeFile(dir / "in.wav", wave);
  const std::u16string wavePath = widePath(dir / "in.wav");
  const std::u16string replyPath = widePath(dir / "reply.json");
  for (const KelChar* host : {u"::1", u"[::1]"}) {
    // Removed so that the second spelling cannot pass on the first one's reply.
    std::filesystem::remove(dir / "reply.json");
    const Endpoint endpoint{host, nginx.port(), platform::HttpScheme::Http, u"www.speech.test"};
    EXPECT_EQ(
        speechUpload({platform::systemClock(), platform::systemFiles(), platform::systemHttp()},
                     endpoint, wavePath.c_str(), u"the-key", replyPath.c_str()),
        KEL_SUCCESS);
    // nginx answers a Host line it cannot read with its 400 page instead.
    EXPECT_EQ(test::readFile(dir / "reply.json"), kAnswer);
  }
}

}  // namespace
}  // namespace kel::upload

// Helpers for the service's tests: speech made with espeak-ng and sox, the upload form exactly
// as the library composes it, raw HTTP exchanges over loopback, and the service run in-process
// or as its own process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/service.h"
#include "support/wide.h"

namespace kel::test {

inline constexpr const char* kKeyAlpha = "alpha-key-0123456789";
inline constexpr const char* kKeyBeta = "beta-key-9876543210";
inline const std::vector<std::string> kPhrases = {"turn on the kitchen light", "what time is it",
                                                  "open the front door", "play some music"};

// Speaks phrase into a mono 16-bit WAV file at sampleRate; extra sox effects may follow
// (for example "repeat 9"). Fails the test when the tools are missing.
std::filesystem::path speak(const std::filesystem::path& dir, const std::string& phrase,
                            int sampleRate, const std::string& effects = {}, int channels = 1);

// A test CA (ca.pem) and a server certificate it signed for 127.0.0.1 (server.pem,
// server.key) in dir, made with openssl; dir. Fails the test when openssl is missing.
std::filesystem::path makeTestCertificate(const std::filesystem::path& dir);

// The body the library sends for wav and key under boundary token, and its request head.
inline constexpr const char* kToken = "2015080030164022123";
std::string libraryForm(const std::string& wav, const std::string& key,
                        const std::string& token = kToken);
std::string uploadHead(const std::string& headerLines);
std::string uploadRequest(const std::string& body);  // head with the exact Content-Length
// POST /v1/audio/transcriptions of the audio as file, model whisper-1, with the good key.
std::string transcriptionRequest(const std::string& audio);

struct Answer {
  int status = 0;
  std::string head;  // the status line and the header lines
  std::string body;
};
// A connection to the service from source, an address of 127.0.0.0/8.
int connectFrom(int port, const char* source = "127.0.0.1");
// Splits what the service sent into status, head and body.
Answer parseAnswer(const std::string& reply);
// Reads until the peer closes; the bytes read. reset tells whether it ended with a reset.
std::string readToEnd(int fd, bool* reset = nullptr);
// Sends all of bytes, or what the peer takes before it closes.
void sendAll(int fd, const std::string& bytes);
// True when the service answers or closes fd within limit.
bool endsWithin(int fd, std::chrono::milliseconds limit);
// Lets this process hold as many descriptors as it may.
void raiseDescriptorLimit();
// Polls condition until it holds or limit passes; whether it held.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);
// The value of a metric line on a /metrics page, or empty.
std::string metricValue(const std::string& page, const std::string& name);
// body in the chunked transfer coding, in chunks of piece bytes.
std::string chunked(const std::string& body, std::size_t piece);
// Sends request as given and reads the answer until the service closes the connection (it
// serves one request per connection). sendAll false leaves the last byte unsent and the
// connection open, as a client that stalls; halfClose shuts the sending side after the request.
Answer roundTrip(int port, const std::string& request, bool sendAll = true, bool halfClose = false);
Answer get(int port, const std::string& target);

// A data folder, a key file with both keys and a phrase list with kPhrases.
struct ServiceFiles {
  TempDir dir;
  std::filesystem::path keyFile = dir / "keys";
  std::filesystem::path phraseFile = dir / "phrases";
  std::filesystem::path dataDir = dir / "data";
  ServiceFiles();
  // The files below the data folder but its lock and its database, as paths relative to it.
  std::vector<std::string> storedFiles() const;
};

// Where a service under test keeps its jobs: the data folder, or a database of its own on a
// PostgreSQL server made for the test process (started when first needed).
enum class StoreBackend { Folder, Postgres };
void PrintTo(StoreBackend backend, std::ostream* out);
std::string backendName(const ::testing::TestParamInfo<StoreBackend>& info);

service::ServiceOptions testOptions(const ServiceFiles& files,
                                    StoreBackend backend = StoreBackend::Folder);

// The service on a free loopback port in this process, serving until destroyed.
class ServiceRunner {
 public:
  explicit ServiceRunner(service::ServiceOptions options);
  ~ServiceRunner();
  int port() const { return port_; }
  std::vector<std::string> logLines();
  void reload() { service_->reloadKeys(); }

 private:
  std::mutex mutex_;
  std::vector<std::string> log_;
  std::unique_ptr<service::Service> service_;
  std::thread thread_;
  int port_ = 0;
};

// kel-speech-service as a process of its own, on a free port, its standard error in log;
// killed when destroyed. It is ready once its log holds ready (a worker, which listens on no
// port, says "decoding with").
class ServiceProcess {
 public:
  ServiceProcess(const std::vector<std::string>& arguments, const std::filesystem::path& log,
                 const std::string& ready = "listening on http");
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;
  int port() const { return port_; }  // 0 for a worker
  pid_t pid() const { return pid_; }
  std::string log() const;
  bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
  void kill();  // SIGKILL: no chance to tidy up
  // Sends signal and waits up to limit for the process to end: its exit status as waitpid gives
  // it, or nothing when it went on.
  std::optional<int> signalAndWait(int signal, std::chrono::milliseconds limit);

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Runs kel-speech-service (on a free port) until it ends by itself; its exit status, or -1 when
// it was still running after limit and had to be killed.
int runServiceToEnd(const std::vector<std::string>& arguments, const std::filesystem::path& log,
                    std::chrono::milliseconds limit = std::chrono::seconds(20));

// Runs kel-speech-service with arguments to its end (bounded); its exit code, its standard
// error in output.
int runServiceToExit(const std::vector<std::string>& arguments, std::string& output);

// The resident memory of a process, in bytes.
std::size_t residentBytes(pid_t pid);

// Polls until the job's status is one of wanted (bounded); returns the last status seen.
std::string waitForStatus(int port, const std::string& id, const std::string& key,
                          const std::vector<std::string>& wanted, std::chrono::milliseconds limit);

}  // namespace kel::test

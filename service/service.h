// kel-speech-service: a reference asynchronous speech-recognition service.
//
//   POST /1/api/async/recognizespeech/v1      multipart form: file (RIFF WAVE, 16-bit PCM, any
//                                             rate) and apikey; answers {"jobID"}
//   GET  /1/job/status/<jobID>?apikey=<key>   {"jobID", "status"}
//   GET  /1/job/result/<jobID>?apikey=<key>   waits a bounded time for the job, then
//                                             {"jobID", "status", "text", "words"}
//
// Errors answer {"error": "<why>"} with 400 (malformed request, form or file), 401 (unknown
// key), 404 (no such job for this key) or 413 (body over the limit).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kel::service {

// The port the service listens on unless told otherwise.
inline constexpr int kDefaultPort = 8931;

struct ServiceOptions {
  std::string host = "127.0.0.1";
  int port = kDefaultPort;  // 0 takes a free port
  std::filesystem::path keyFile;
  std::filesystem::path grammarFile;  // a JSGF grammar; or
  std::filesystem::path phraseFile;   // a phrase list, one phrase a line
  std::filesystem::path dataDir = "kel-speech-data";
  std::uint64_t maxBodyBytes = 64ull << 20;
  unsigned workers = 2;
  std::filesystem::path acousticModel = "/usr/share/pocketsphinx/model/en-us/en-us";
  std::filesystem::path dictionary = "/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict";
  std::filesystem::path languageModel = "/usr/share/pocketsphinx/model/en-us/en-us.lm.bin";
  std::chrono::milliseconds resultWait{20000};  // longest wait of a result request
  std::chrono::milliseconds readTimeout{5000};  // a request that sends nothing for this long ends
  // Where the log lines go; standard error when empty.
  std::function<void(const std::string&)> log;
};

class Service {
 public:
  explicit Service(ServiceOptions options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Reads the keys and the grammar, opens the data folder, loads the decoders, queues the jobs
  // left unfinished and binds the listening socket. problem tells why it failed.
  bool start(std::string& problem);
  // The port bound by start.
  int port() const { return port_; }
  // Serves requests until stop is called (from any thread).
  void run();
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
  int port_ = 0;
};

}  // namespace kel::service

// kel-speech-service: a reference asynchronous speech-recognition service.
//
//   POST   /1/api/async/recognizespeech/v1    multipart form: file (RIFF WAVE, 16-bit PCM, any
//                                             rate) and apikey; answers {"jobID"}
//   GET    /1/job/status/<jobID>?apikey=<key> {"jobID", "status"}
//   GET    /1/job/result/<jobID>?apikey=<key> waits a bounded time for the job, then
//                                             {"jobID", "status", "text", "words"}
//   DELETE /1/job/<jobID>?apikey=<key>        deletes the job, its audio and its result
//   GET    /healthz                           200 while serving, 503 while stopping or when the
//                                             job store is unavailable
//   GET    /metrics                           counters in the Prometheus text format
//
// Errors answer {"error": "<why>"} with 400 (malformed request, form or file), 401 (unknown
// key), 404 (no such job for this key, or no such path), 405 (a method the path does not take,
// with Allow), 413 (body over the limit), 431 (request head over its limits) or 503 (stopping,
// or the job store is unavailable).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "service/http_front.h"

namespace kel::service {

// What a process of the service does: everything, or one side of a service shared through a
// --store (front ends and workers on several machines).
enum class ServiceRole { All, Front, Worker };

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
  std::chrono::milliseconds resultWait{20000};     // longest wait of a result request
  std::chrono::milliseconds readTimeout{5000};     // a body silent this long ends
  std::chrono::milliseconds headerTimeout{10000};  // the whole request head, at any pace
  std::chrono::milliseconds drainTimeout{30000};   // running jobs may finish this long at a stop
  std::chrono::milliseconds keep{7 * 24 * 3600 * 1000LL};  // ended jobs are deleted after this
  std::size_t maxConnections = 1024;
  std::size_t maxPerAddress = 64;
  std::filesystem::path tlsCert;  // with tlsKey: serve https
  std::filesystem::path tlsKey;
  LogLevel logLevel = LogLevel::Info;
  // The shared job store, postgresql://...; empty keeps the jobs in dataDir. With a store,
  // dataDir holds only this process's uploads on their way in and the audio it decodes.
  std::string store;
  unsigned storeConnections = 8;  // the most connections this process holds to the store
  ServiceRole role = ServiceRole::All;
  std::chrono::milliseconds lease{30000};  // a worker's claim on a job, renewed while decoding
  // Where the log lines go; standard error when empty.
  std::function<void(const std::string&)> log;
};

class Service {
 public:
  explicit Service(ServiceOptions options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Reads the keys, binds the listening socket, loads the decoders, opens the job store and
  // starts serving. problem tells why it failed.
  bool start(std::string& problem);
  // The port bound by start.
  int port() const { return port_; }
  // Blocks until stop has ended the service.
  void run();
  // Stops accepting, closes idle and slow clients, lets running jobs finish within the drain
  // time and leaves the rest queued; returns when all is down. From any thread, more than once.
  void stop();
  // Reads the key file again; the keys in use stay when it cannot be read.
  void reloadKeys();

 private:
  struct State;
  std::unique_ptr<State> state_;
  int port_ = 0;
};

}  // namespace kel::service

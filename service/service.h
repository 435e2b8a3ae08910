// kel-speech-service: a reference asynchronous speech-recognition service. This is the whole
// process put together; each part has a room of its own, found by name:
//
//   routes_native.h   the API: upload, status, result, delete (routes.h: how a route is added)
//   routes_health.h   /healthz and /metrics (metrics.h: how a metric is added)
//   routes_page.h     the page that tries the service in a browser, at / and /try
//   job_store.h       where jobs are kept, by who uses them (how a store is added);
//                     job_policy.h what every store does the same way; local_files.h
//                     the file steps of the stores that keep a folder
//   worker_pool.h     the decoders; recognizer.h the model they load; audio_decoder.h the audio
//   realtime.h        live transcription over a WebSocket; live_decoder.h its decoders
//   transcript_format.h  one renderer of transcripts for every route
//   http_front.h      the event-driven HTTP server and its limits; upload.h the form's receiver;
//                     proxy.h clients behind a proxy; tls_files.h the certificate
//   startup.h         the steps of a start-up; options.h the command line
//   job_log.h, log.h  the log lines; http_metrics.h the request metrics
//   problem.h         the one error type of the service's fallible calls
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/http_front.h"
#include "service/log.h"
#include "service/problem.h"
#include "service/proxy.h"

namespace kel::service {

// What a process of the service does: everything, or one side of a service shared through a
// --store (front ends and workers on several machines).
enum class ServiceRole { All, Front, Worker };

// The port the service listens on unless told otherwise.
inline constexpr int kDefaultPort = 8931;

struct ListenAddress {
  std::string host;
  int port = 0;
};

struct ServiceOptions {
  std::string host = "127.0.0.1";
  int port = kDefaultPort;  // 0 takes a free port
  // Every address to listen on, when given (host:port is the first); empty: host:port alone.
  std::vector<ListenAddress> listen;
  std::vector<AddressBlock> trustedProxies;  // whose X-Forwarded-For names the client
  std::filesystem::path keyFile;
  std::filesystem::path grammarFile;  // a JSGF grammar; or
  std::filesystem::path phraseFile;   // a phrase list, one phrase a line
  std::filesystem::path dataDir = "kel-speech-data";
  // Operations that run instead of the service and exit: a copy of dataDir (the service may be
  // running on it), or the jobs of a data folder moved into the --store.
  std::filesystem::path backupTo;
  std::filesystem::path importFrom;
  std::uint64_t maxBodyBytes = 64ull << 20;
  unsigned workers = 2;
  unsigned liveSessions = 8;                           // live transcription sessions at once
  std::chrono::milliseconds liveIdleTimeout{30000};    // a live session silent this long ends
  std::chrono::milliseconds liveMaxDuration{3600000};  // the longest live session
  std::filesystem::path acousticModel = "/usr/share/pocketsphinx/model/en-us/en-us";
  std::filesystem::path dictionary = "/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict";
  std::filesystem::path languageModel = "/usr/share/pocketsphinx/model/en-us/en-us.lm.bin";
  std::chrono::milliseconds resultWait{20000};         // longest wait of a result request
  std::chrono::milliseconds readTimeout{5000};         // a body silent this long ends
  std::uint64_t bodyMinRate = 1024;                    // a body's least average rate, bytes/s,
  std::chrono::milliseconds bodyGrace{10000};          // judged after this grace
  std::chrono::milliseconds bodyTimeout{600000};       // a body not whole in this long ends
  std::size_t maxBodies = 256;                         // bodies received at once
  std::chrono::milliseconds maxAudio{15 * 60 * 1000};  // the longest audio taken
  std::chrono::milliseconds headerTimeout{10000};      // the whole request head, at any pace
  std::chrono::milliseconds drainTimeout{30000};  // running jobs may finish this long at a stop
  std::chrono::milliseconds keep{7 * 24 * 3600 * 1000LL};  // ended jobs are deleted after this
  std::size_t maxConnections = 1024;
  std::size_t maxPerAddress = 64;
  std::filesystem::path tlsCert;  // with tlsKey: serve https
  std::filesystem::path tlsKey;
  LogLevel logLevel = LogLevel::Info;
  LogFormat logFormat = LogFormat::Auto;
  std::filesystem::path logFile;  // standard error when empty
  bool page = true;               // the page that tries the service, at / and /try
  // The shared job store, postgresql://...; empty keeps the jobs in dataDir. With a store,
  // dataDir holds only this process's uploads on their way in and the audio it decodes.
  std::string store;
  unsigned storeConnections = 8;  // the most connections this process holds to the store
  ServiceRole role = ServiceRole::All;
  std::chrono::milliseconds lease{30000};  // a worker's claim on a job, renewed while decoding
  // Where the log lines go; standard error when empty.
  std::function<void(const std::string&)> log;
  // Called on a worker after each utterance of a job in which words were heard, before the
  // decode goes on: a test holds the decode there for as long as it needs, whatever the
  // machine's speed.
  std::function<void(const std::string& jobId)> afterUtterance;
};

class Service {
 public:
  explicit Service(ServiceOptions options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The start-up steps (startup.h): reads the keys, binds the listening socket, loads the
  // decoders' model, opens the job store, starts the workers and serving.
  Outcome<> start();
  // The port bound by start.
  int port() const { return port_; }
  // Blocks until stop has ended the service.
  void run();
  // Stops accepting, closes idle and slow clients, lets running jobs finish within the drain
  // time and leaves the rest queued; returns when all is down. From any thread, more than once.
  void stop();
  // Reads the key file again; the keys in use stay, with a warning, when it cannot be read or is
  // not a key file.
  void reloadKeys();
  // SIGHUP: the keys, the TLS certificate and key (for the connections that follow; a pair that
  // cannot be used leaves the one in use, with a warning), and the log file opened again.
  void reload();

 private:
  struct State;
  std::unique_ptr<State> state_;
  int port_ = 0;
};

}  // namespace kel::service

#include "service/service.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "service/api_keys.h"
#include "service/grammar.h"
#include "service/job_store.h"
#include "service/recognizer.h"
#include "service/upload.h"
#include "service/worker_pool.h"

namespace kel::service {
namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kJobIdLength = 32;
constexpr std::string_view kStatusPrefix = "/1/job/status/";
constexpr std::string_view kResultPrefix = "/1/job/result/";
constexpr std::string_view kJobPrefix = "/1/job/";
// Upper bounds of the decode-time histogram, in seconds.
constexpr std::array<double, 10> kDecodeBuckets = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};

HttpAnswer jsonAnswer(int status, const json& body, std::string reason = {}) {
  HttpAnswer answer;
  answer.status = status;
  answer.body = body.dump();
  answer.reason = std::move(reason);
  return answer;
}

HttpAnswer errorAnswer(int status, const std::string& error) {
  return jsonAnswer(status, json{{"error", error}}, error);
}

json wordsJson(const std::vector<Word>& words) {
  json list = json::array();
  for (const auto& word : words) {
    list.push_back({{"word", word.word}, {"start", word.start}, {"end", word.end}});
  }
  return list;
}

bool isJobId(std::string_view text) {
  if (text.size() != kJobIdLength) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool ended(JobStatus status) {
  return status == JobStatus::Finished || status == JobStatus::Failed;
}

std::string readText(const std::filesystem::path& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return "error";
    case LogLevel::Warning:
      return "warning";
    case LogLevel::Info:
      return "info";
    case LogLevel::Debug:
      return "debug";
  }
  return "info";
}

std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", seconds);
  return text;
}

// A step of a job on the worker side, for the log and the decode-time histogram.
struct JobEvent {
  enum Kind { Running, Finished, Failed, Released } kind;
  std::string id;
  std::chrono::steady_clock::duration decodeTime{};
  std::string error;
};

// The store as the workers see it: every call goes through to the store, and each job's claim
// and end are told, with the time between them.
class ObservedStore final : public JobStore {
 public:
  ObservedStore(JobStore& store, std::function<void(const JobEvent&)> told)
      : store_(store), told_(std::move(told)) {}

  bool open(std::string& problem) override { return store_.open(problem); }
  bool healthy(std::string& reason) override { return store_.healthy(reason); }
  std::filesystem::path incomingPath() override { return store_.incomingPath(); }
  std::optional<std::string> create(const std::filesystem::path& upload, const KeyDigest& owner,
                                    bool& unavailable, std::string& problem) override {
    return store_.create(upload, owner, unavailable, problem);
  }
  StoreResult find(const std::string& id, const KeyDigest& owner, JobRecord& job) override {
    return store_.find(id, owner, job);
  }
  StoreResult remove(const std::string& id, const KeyDigest& owner) override {
    return store_.remove(id, owner);
  }
  void onJobEnded(std::function<void(const std::string&)> listener) override {
    store_.onJobEnded(std::move(listener));
  }

  std::optional<ClaimedJob> claim(std::chrono::milliseconds leaseFor) override {
    auto job = store_.claim(leaseFor);
    if (job) {
      {
        std::lock_guard lock(mutex_);
        started_[job->lease] = Clock::now();
      }
      told_(JobEvent{JobEvent::Running, job->id, {}, {}});
    }
    return job;
  }
  void waitForWork(std::chrono::milliseconds timeout) override { store_.waitForWork(timeout); }
  void wakeAll() override { store_.wakeAll(); }
  bool renew(const ClaimedJob& job, std::chrono::milliseconds leaseFor) override {
    return store_.renew(job, leaseFor);
  }
  bool finish(const ClaimedJob& job, const Transcript& transcript) override {
    const bool done = store_.finish(job, transcript);
    ended(job, done ? JobEvent::Finished : JobEvent::Released, {});
    return done;
  }
  bool fail(const ClaimedJob& job, const std::string& error) override {
    const bool done = store_.fail(job, error);
    ended(job, done ? JobEvent::Failed : JobEvent::Released, error);
    return done;
  }
  void release(const ClaimedJob& job) override {
    store_.release(job);
    ended(job, JobEvent::Released, {});
  }

  std::size_t expire(std::chrono::milliseconds keep) override { return store_.expire(keep); }
  JobCounts counts() override { return store_.counts(); }

 private:
  void ended(const ClaimedJob& job, JobEvent::Kind kind, const std::string& error) {
    Clock::duration took{};
    {
      std::lock_guard lock(mutex_);
      if (const auto at = started_.find(job.lease); at != started_.end()) {
        took = Clock::now() - at->second;
        started_.erase(at);
      }
    }
    told_(JobEvent{kind, job.id, took, error});
  }

  JobStore& store_;
  const std::function<void(const JobEvent&)> told_;
  std::mutex mutex_;
  std::unordered_map<std::string, Clock::time_point> started_;  // by lease
};

}  // namespace

struct Service::State {
  explicit State(ServiceOptions given) : options(std::move(given)) {}

  void log(LogLevel level, const std::string& line) {
    if (level > options.logLevel) return;
    const std::string text = timestamp() + ' ' + levelName(level) + ' ' + line;
    std::lock_guard lock(logMutex);
    if (options.log) {
      options.log(text);
    } else {
      std::fprintf(stderr, "%s\n", text.c_str());
    }
  }

  std::shared_ptr<const ApiKeys> currentKeys() {
    std::lock_guard lock(keysMutex);
    return keys;
  }

  // The digest of the request's key; nothing after answering 401.
  std::optional<KeyDigest> requestKey(HttpExchange& exchange) {
    auto owner = currentKeys()->check(exchange.request().param("apikey"));
    if (!owner) exchange.answer(errorAnswer(401, "unknown API key"));
    return owner;
  }

  void unavailable(HttpExchange& exchange) {
    std::string reason;
    store->healthy(reason);
    exchange.answer(
        errorAnswer(503, "the job store is unavailable" + (reason.empty() ? "" : ": " + reason)));
  }

  // -- routes, each on a blocking-work thread
  void handle(const std::shared_ptr<HttpExchange>& exchange) {
    const HttpRequest& request = exchange->request();
    const std::string_view path = request.path;
    const auto allow = [&](const char* method) {
      if (request.method == method) return true;
      HttpAnswer answer = errorAnswer(405, std::string("the path takes ") + method + " only");
      answer.headers.emplace_back("Allow", method);
      exchange->answer(std::move(answer));
      return false;
    };
    if (path == kUploadPath) {
      if (allow("POST")) upload(exchange);
    } else if (path == "/healthz") {
      if (allow("GET")) health(*exchange);
    } else if (path == "/metrics") {
      if (allow("GET")) metrics(*exchange);
    } else if (path.starts_with(kStatusPrefix) && isJobId(path.substr(kStatusPrefix.size()))) {
      if (allow("GET")) status(*exchange, std::string(path.substr(kStatusPrefix.size())));
    } else if (path.starts_with(kResultPrefix) && isJobId(path.substr(kResultPrefix.size()))) {
      if (allow("GET")) result(exchange, std::string(path.substr(kResultPrefix.size())));
    } else if (path.starts_with(kJobPrefix) && isJobId(path.substr(kJobPrefix.size()))) {
      if (allow("DELETE")) remove(*exchange, std::string(path.substr(kJobPrefix.size())));
    } else {
      exchange->answer(errorAnswer(404, "not found"));
    }
  }

  void upload(const std::shared_ptr<HttpExchange>& exchange) {
    const HttpRequest& request = exchange->request();
    if (draining) return exchange->answer(errorAnswer(503, "the service is stopping"));
    auto receiver = std::make_shared<UploadReceiver>(UploadLimits{options.maxBodyBytes}, *store);
    UploadHead head;
    if (request.hasHeader("Content-Length")) head.contentLength = request.header("Content-Length");
    head.transferEncoding = request.header("Transfer-Encoding");
    head.contentType = request.header("Content-Type");
    if (const auto refusal = receiver->begin(head)) {
      return exchange->answer(errorAnswer(refusal->status, refusal->error));
    }
    exchange->readBody(
        [receiver](const char* data, std::size_t length) { return receiver->feed(data, length); },
        [this, receiver, exchange](BodyEnd end) {
          UploadResult result =
              receiver->finish(end == BodyEnd::Complete || end == BodyEnd::Stopped, *currentKeys());
          if (end == BodyEnd::Draining) result = UploadResult{503, {}, "the service is stopping"};
          if (end == BodyEnd::Stalled && result.status == 400) {
            result.error +=
                ": nothing arrived for " + std::to_string(options.readTimeout.count()) + " ms";
          }
          if (result.status != 200) {
            return exchange->answer(errorAnswer(result.status, result.error));
          }
          log(LogLevel::Info, "job " + result.jobId + " queued");
          exchange->answer(jsonAnswer(200, json{{"jobID", result.jobId}}));
        });
  }

  void status(HttpExchange& exchange, const std::string& id) {
    const auto owner = requestKey(exchange);
    if (!owner) return;
    JobRecord job;
    switch (store->find(id, *owner, job)) {
      case StoreResult::NotFound:
        return exchange.answer(errorAnswer(404, "no such job"));
      case StoreResult::Unavailable:
        return unavailable(exchange);
      case StoreResult::Done:
        break;
    }
    json body{{"jobID", job.id}, {"status", statusName(job.status)}};
    if (job.status == JobStatus::Failed) body["error"] = job.error;
    exchange.answer(jsonAnswer(200, body));
  }

  // Answers at once when the job has ended; otherwise waits, parked, until it ends or the wait
  // is over, and answers what it is then.
  void result(const std::shared_ptr<HttpExchange>& exchange, const std::string& id) {
    const auto owner = requestKey(*exchange);
    if (!owner) return;
    // Listed before the look-up, so that an end between the two is not missed.
    addWaiter(id, exchange);
    JobRecord job;
    const StoreResult found = store->find(id, *owner, job);
    if (found == StoreResult::Done && !ended(job.status) && !draining &&
        options.resultWait.count() > 0) {
      ++waiting;
      exchange->park(options.resultWait, [this, exchange, id, owner = *owner] {
        --waiting;
        removeWaiter(id, exchange.get());
        JobRecord later;
        answerResult(*exchange, store->find(id, owner, later), later);
      });
      return;
    }
    removeWaiter(id, exchange.get());
    answerResult(*exchange, found, job);
  }

  void answerResult(HttpExchange& exchange, StoreResult found, const JobRecord& job) {
    if (found == StoreResult::NotFound) return exchange.answer(errorAnswer(404, "no such job"));
    if (found == StoreResult::Unavailable) return unavailable(exchange);
    json body{{"jobID", job.id},
              {"status", statusName(job.status)},
              {"text", job.transcript.text},
              {"words", wordsJson(job.transcript.words)}};
    if (job.status == JobStatus::Failed) body["error"] = job.error;
    exchange.answer(jsonAnswer(200, body));
  }

  void remove(HttpExchange& exchange, const std::string& id) {
    const auto owner = requestKey(exchange);
    if (!owner) return;
    switch (store->remove(id, *owner)) {
      case StoreResult::NotFound:
        return exchange.answer(errorAnswer(404, "no such job"));
      case StoreResult::Unavailable:
        return unavailable(exchange);
      case StoreResult::Done:
        break;
    }
    log(LogLevel::Info, "job " + id + " deleted");
    wakeWaiters(id);
    exchange.answer(jsonAnswer(200, json{{"jobID", id}, {"status", "deleted"}}));
  }

  void health(HttpExchange& exchange) {
    if (draining) {
      return exchange.answer(
          jsonAnswer(503, json{{"status", "draining"}}, "the service is stopping"));
    }
    std::string reason;
    if (!store->healthy(reason)) {
      return exchange.answer(jsonAnswer(503, json{{"status", "unavailable"}, {"reason", reason}},
                                        "the job store is unavailable: " + reason));
    }
    exchange.answer(jsonAnswer(200, json{{"status", "serving"}}));
  }

  void metrics(HttpExchange& exchange) {
    const HttpCounters http = front->counters();
    const JobCounts jobs = store->counts();
    std::ostringstream out;
    out << "# HELP kel_http_requests_total Requests answered, by status.\n"
           "# TYPE kel_http_requests_total counter\n";
    for (const auto& [status, count] : http.answers) {
      out << "kel_http_requests_total{status=\"" << status << "\"} " << count << '\n';
    }
    out << "# HELP kel_http_connections_open Connections open now.\n"
           "# TYPE kel_http_connections_open gauge\n"
           "kel_http_connections_open "
        << http.open
        << "\n# HELP kel_http_connections_accepted_total Connections accepted.\n"
           "# TYPE kel_http_connections_accepted_total counter\n"
           "kel_http_connections_accepted_total "
        << http.accepted
        << "\n# HELP kel_http_connections_refused_total Connections refused over a cap.\n"
           "# TYPE kel_http_connections_refused_total counter\n"
           "kel_http_connections_refused_total{limit=\"total\"} "
        << http.refusedTotal << "\nkel_http_connections_refused_total{limit=\"address\"} "
        << http.refusedAddress
        << "\n# HELP kel_http_results_waiting Result requests waiting for their job to end.\n"
           "# TYPE kel_http_results_waiting gauge\n"
           "kel_http_results_waiting "
        << waiting.load()
        << "\n# HELP kel_jobs Jobs in the store, by state.\n"
           "# TYPE kel_jobs gauge\n"
           "kel_jobs{state=\"queued\"} "
        << jobs.queued << "\nkel_jobs{state=\"running\"} " << jobs.running
        << "\nkel_jobs{state=\"finished\"} " << jobs.finished << "\nkel_jobs{state=\"failed\"} "
        << jobs.failed
        << "\n# HELP kel_job_queue_depth Jobs waiting for a worker.\n"
           "# TYPE kel_job_queue_depth gauge\n"
           "kel_job_queue_depth "
        << jobs.queued
        << "\n# HELP kel_job_decode_seconds Time to decode a job.\n"
           "# TYPE kel_job_decode_seconds histogram\n";
    {
      std::lock_guard lock(decodeMutex);
      std::uint64_t cumulative = 0;
      for (std::size_t i = 0; i < kDecodeBuckets.size(); ++i) {
        cumulative += decodeCounts[i];
        out << "kel_job_decode_seconds_bucket{le=\"" << kDecodeBuckets[i] << "\"} " << cumulative
            << '\n';
      }
      out << "kel_job_decode_seconds_bucket{le=\"+Inf\"} " << decodeTotal << '\n'
          << "kel_job_decode_seconds_sum " << decodeSum << '\n'
          << "kel_job_decode_seconds_count " << decodeTotal << '\n';
    }
    HttpAnswer answer;
    answer.body = out.str();
    answer.contentType = "text/plain; version=0.0.4; charset=utf-8";
    exchange.answer(std::move(answer));
  }

  // -- result waiters
  void addWaiter(const std::string& id, const std::shared_ptr<HttpExchange>& exchange) {
    std::lock_guard lock(waitersMutex);
    waiters.emplace(id, exchange);
  }

  void removeWaiter(const std::string& id, const HttpExchange* exchange) {
    std::lock_guard lock(waitersMutex);
    const auto [first, last] = waiters.equal_range(id);
    for (auto at = first; at != last;) {
      const auto held = at->second.lock();
      at = !held || held.get() == exchange ? waiters.erase(at) : std::next(at);
    }
  }

  // Called by the store on any thread: only posts the wake-ups.
  void wakeWaiters(const std::string& id) {
    std::lock_guard lock(waitersMutex);
    const auto [first, last] = waiters.equal_range(id);
    for (auto at = first; at != last; ++at) {
      if (const auto held = at->second.lock()) held->wake();
    }
  }

  // -- the worker's side of a job
  void jobEvent(const JobEvent& event) {
    switch (event.kind) {
      case JobEvent::Running:
        return log(LogLevel::Info, "job " + event.id + " running");
      case JobEvent::Released:
        return log(LogLevel::Info, "job " + event.id + " back in the queue");
      case JobEvent::Finished:
      case JobEvent::Failed: {
        const double seconds = std::chrono::duration<double>(event.decodeTime).count();
        {
          std::lock_guard lock(decodeMutex);
          for (std::size_t i = 0; i < kDecodeBuckets.size(); ++i) {
            if (seconds <= kDecodeBuckets[i]) {
              ++decodeCounts[i];
              break;
            }
          }
          ++decodeTotal;
          decodeSum += seconds;
        }
        if (event.kind == JobEvent::Finished) {
          return log(LogLevel::Info,
                     "job " + event.id + " finished, decoded in " + secondsText(seconds));
        }
        return log(LogLevel::Info, "job " + event.id + " failed after " + secondsText(seconds) +
                                       ": " + event.error);
      }
    }
  }

  // Deletes the jobs ended longer ago than --keep, now and then.
  void scheduleExpiry() {
    const auto period = std::clamp(options.keep / 10, std::chrono::milliseconds(1000),
                                   std::chrono::milliseconds(600000));
    front->after(period, [this] {
      front->blocking([this] {
        if (draining) return;
        const std::size_t gone = store->expire(options.keep);
        if (gone > 0) log(LogLevel::Info, std::to_string(gone) + " ended jobs expired");
        scheduleExpiry();
      });
    });
  }

  ServiceOptions options;
  std::mutex logMutex;
  std::mutex keysMutex;
  std::shared_ptr<const ApiKeys> keys = std::make_shared<ApiKeys>();
  std::atomic<bool> draining{false};
  std::atomic<std::int64_t> waiting{0};  // parked result requests

  std::mutex waitersMutex;
  std::unordered_multimap<std::string, std::weak_ptr<HttpExchange>> waiters;

  std::mutex decodeMutex;
  std::array<std::uint64_t, kDecodeBuckets.size()> decodeCounts{};
  std::uint64_t decodeTotal = 0;
  double decodeSum = 0;

  std::mutex runMutex;
  std::condition_variable runChanged;
  bool stopping = false;
  bool stopped = false;

  // Last, so that they go first: the store may call back into the members above until it is
  // gone, and the workers and the front end use the store.
  std::unique_ptr<JobStore> store;
  std::unique_ptr<ObservedStore> observed;  // the store as the workers use it
  std::unique_ptr<WorkerPool> pool;
  std::unique_ptr<HttpFront> front;
};

Service::Service(ServiceOptions options) : state_(std::make_unique<State>(std::move(options))) {}

Service::~Service() {
  stop();
}

bool Service::start(std::string& problem) {
  State& state = *state_;
  const ServiceOptions& options = state.options;
  quietRecognizerLog();

  // A front end answers HTTP; a worker decodes; a process in the role "all" does both.
  const bool serves = options.role != ServiceRole::Worker;
  const bool decodes = options.role != ServiceRole::Front;

  // The keys.
  if (serves) {
    auto keys = std::make_shared<ApiKeys>(ApiKeys::load(options.keyFile, problem));
    if (!problem.empty()) return false;
    state.keys = std::move(keys);
  }

  // The listening socket, before anything slow: a taken port fails at once and touches nothing.
  HttpLimits limits;
  limits.headerTimeout = options.headerTimeout;
  limits.readTimeout = options.readTimeout;
  limits.maxConnections = options.maxConnections;
  limits.maxPerAddress = options.maxPerAddress;
  if (serves) {
    state.front = std::make_unique<HttpFront>(
        limits, HttpTls{options.tlsCert.string(), options.tlsKey.string()},
        [&state](std::shared_ptr<HttpExchange> exchange) { state.handle(exchange); },
        [&state](LogLevel level, const std::string& line) { state.log(level, line); });
    if (!state.front->bind(options.host, options.port, problem)) return false;
    port_ = state.front->port();
  }

  // The decoders' model.
  RecognizerModel model{options.acousticModel, options.dictionary, options.languageModel, {}};
  PhraseList phrases;
  if (!options.grammarFile.empty() && !options.phraseFile.empty()) {
    problem = "give a grammar or a phrase list, not both";
    return false;
  }
  if (!options.grammarFile.empty()) {
    bool ok = false;
    model.grammar = readText(options.grammarFile, ok);
    if (!ok) problem = "the grammar " + options.grammarFile.string() + " cannot be read";
  } else if (!options.phraseFile.empty()) {
    bool ok = false;
    phrases = parsePhrases(readText(options.phraseFile, ok));
    if (!ok) phrases.problem = "it cannot be read";
    if (!phrases.problem.empty()) {
      problem = "the phrase list " + options.phraseFile.string() + ": " + phrases.problem;
    }
    model.grammar = phraseGrammar(phrases);
  }
  if (!problem.empty()) return false;
  if (decodes) {
    // One decoder up front, to name the words the dictionary lacks before the workers load.
    Recognizer probe(model);
    std::string unknown;
    for (const auto& phrase : phrases.phrases) {
      for (const auto& word : phrase) {
        if (!probe.knowsWord(word) && unknown.find(" " + word + ",") == std::string::npos) {
          unknown += " " + word + ",";
        }
      }
    }
    if (!unknown.empty()) {
      unknown.pop_back();
      problem = "words of the phrase list missing from the dictionary:" + unknown;
      return false;
    }
    if (!probe.ready()) {
      problem = probe.problem();
      return false;
    }
  }

  // The job store: the data folder, or the database every front end and worker shares.
  state.store = options.store.empty()
                    ? makeFolderStore(options.dataDir)
                    : makePostgresStore(options.store, options.dataDir, options.storeConnections);
  state.store->onJobEnded([&state](const std::string& id) { state.wakeWaiters(id); });
  if (!state.store->open(problem)) return false;
  const JobCounts waiting = state.store->counts();

  // The workers.
  if (decodes) {
    state.observed = std::make_unique<ObservedStore>(
        *state.store, [&state](const JobEvent& event) { state.jobEvent(event); });
    state.pool = std::make_unique<WorkerPool>(*state.observed, model, options.lease);
    if (!state.pool->start(options.workers == 0 ? 1 : options.workers, problem)) return false;
  }

  // The store is named without its URL, which may hold a password.
  const std::string where = options.store.empty() ? "the data folder " + options.dataDir.string()
                                                  : std::string("the shared PostgreSQL store");
  const std::string unfinished =
      std::to_string(waiting.queued + waiting.running) + " unfinished jobs queued";
  if (!serves) {
    state.log(LogLevel::Info, "decoding with " + std::to_string(options.workers) + " workers on " +
                                  where + ", " + unfinished);
    return true;
  }
  state.front->start();
  state.scheduleExpiry();
  state.log(LogLevel::Info, std::string("listening on ") + (state.front->tls() ? "https" : "http") +
                                "://" + options.host + ":" + std::to_string(port_) +
                                (decodes ? " with " + std::to_string(options.workers) + " workers"
                                         : " (front end)") +
                                " on " + where + ", " + unfinished);
  return true;
}

void Service::run() {
  std::unique_lock lock(state_->runMutex);
  state_->runChanged.wait(lock, [&] { return state_->stopped; });
}

void Service::stop() {
  State& state = *state_;
  {
    std::unique_lock lock(state.runMutex);
    if (state.stopping) {
      state.runChanged.wait(lock, [&] { return state.stopped; });
      return;
    }
    state.stopping = true;
  }
  const auto deadline = Clock::now() + state.options.drainTimeout;
  state.draining = true;
  if (state.pool) {
    state.log(LogLevel::Info, "stopping: running jobs may finish within " +
                                  std::to_string(state.options.drainTimeout.count()) + " ms");
  }
  if (state.front) state.front->drain();
  if (state.pool) {
    state.pool->stop(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(Clock::duration::zero(), deadline - Clock::now())));
  }
  if (state.front) {
    // Answers on their way get what is left of the drain time, and a moment at least.
    state.front->waitIdle(std::max(deadline, Clock::now() + std::chrono::milliseconds(200)));
    state.front->stop();
  }
  {
    std::lock_guard lock(state.runMutex);
    state.stopped = true;
  }
  state.runChanged.notify_all();
}

void Service::reloadKeys() {
  State& state = *state_;
  if (state.options.role == ServiceRole::Worker) {
    state.log(LogLevel::Info, "a worker holds no keys: nothing to reload");
    return;
  }
  std::string problem;
  auto keys = std::make_shared<ApiKeys>(ApiKeys::load(state.options.keyFile, problem));
  if (!problem.empty()) {
    state.log(LogLevel::Warning, "keys not reloaded, " +
                                     std::to_string(state.currentKeys()->size()) +
                                     " still accepted: " + problem);
    return;
  }
  const std::size_t count = keys->size();
  {
    std::lock_guard lock(state.keysMutex);
    state.keys = std::move(keys);
  }
  state.log(LogLevel::Info, "keys reloaded: " + std::to_string(count) + " accepted");
}

}  // namespace kel::service

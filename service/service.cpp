#include "service/service.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include <httplib.h>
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

// With a charset, cpp-httplib leaves the answers uncompressed: the library asks for gzip but
// stores the reply as it comes, and the host reads it as plain JSON.
constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr const char* kJobIdPattern = "([0-9a-f]{32})";
// Threads that serve connections; a result request holds one while it waits.
constexpr std::size_t kConnectionThreads = 32;

void answer(httplib::Response& response, int status, const json& body) {
  response.status = status;
  response.set_content(body.dump(), kJsonType);
}

void answerError(httplib::Response& response, int status, const std::string& error) {
  answer(response, status, json{{"error", error}});
}

json wordsJson(const std::vector<Word>& words) {
  json list = json::array();
  for (const auto& word : words) {
    list.push_back({{"word", word.word}, {"start", word.start}, {"end", word.end}});
  }
  return list;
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

}  // namespace

struct Service::State {
  explicit State(ServiceOptions given)
      : options(std::move(given)), store(makeFolderStore(options.dataDir)) {
    store->onJobEnded([this](const std::string&) {
      { std::lock_guard lock(endedMutex); }
      ended.notify_all();
    });
  }

  // The job as its owner sees it, after waiting up to the result wait for it to end.
  StoreResult waitForEnd(const std::string& id, const KeyDigest& owner, JobRecord& job) {
    const auto deadline = std::chrono::steady_clock::now() + options.resultWait;
    std::unique_lock lock(endedMutex);
    for (;;) {
      const StoreResult found = store->find(id, owner, job);
      if (found != StoreResult::Done || hasEnded(job.status) || waitersReleased ||
          ended.wait_until(lock, deadline) == std::cv_status::timeout) {
        return found;
      }
    }
  }

  void releaseWaiters() {
    {
      std::lock_guard lock(endedMutex);
      waitersReleased = true;
    }
    ended.notify_all();
  }

  void log(const std::string& line) {
    std::lock_guard lock(logMutex);
    if (options.log) {
      options.log(line);
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  }

  // The digest of the request's key, or an answer of 401.
  std::optional<KeyDigest> requestKey(const httplib::Request& request,
                                      httplib::Response& response) {
    auto owner = keys.check(request.get_param_value("apikey"));
    if (!owner) answerError(response, 401, "unknown API key");
    return owner;
  }

  void routes() {
    server.Post(kUploadPath, [this](const httplib::Request& request, httplib::Response& response,
                                    const httplib::ContentReader& reader) {
      const UploadResult result =
          receiveUpload(request, reader, UploadLimits{options.maxBodyBytes}, keys, *store);
      if (result.status != 200) {
        answerError(response, result.status, result.error);
        return;
      }
      answer(response, 200, json{{"jobID", result.jobId}});
    });

    server.Get(std::string("/1/job/status/") + kJobIdPattern,
               [this](const httplib::Request& request, httplib::Response& response) {
                 const auto owner = requestKey(request, response);
                 if (!owner) return;
                 JobRecord found;
                 const JobRecord* job = &found;
                 if (store->find(request.matches[1], *owner, found) != StoreResult::Done) {
                   return answerError(response, 404, "no such job");
                 }
                 json body{{"jobID", job->id}, {"status", statusName(job->status)}};
                 if (job->status == JobStatus::Failed) body["error"] = job->error;
                 answer(response, 200, body);
               });

    server.Get(std::string("/1/job/result/") + kJobIdPattern,
               [this](const httplib::Request& request, httplib::Response& response) {
                 const auto owner = requestKey(request, response);
                 if (!owner) return;
                 JobRecord found;
                 const JobRecord* job = &found;
                 if (waitForEnd(request.matches[1], *owner, found) != StoreResult::Done) {
                   return answerError(response, 404, "no such job");
                 }
                 json body{{"jobID", job->id},
                           {"status", statusName(job->status)},
                           {"text", job->transcript.text},
                           {"words", wordsJson(job->transcript.words)}};
                 if (job->status == JobStatus::Failed) body["error"] = job->error;
                 answer(response, 200, body);
               });

    // Answers the library itself makes (a request it cannot parse, an unknown path) get a
    // JSON error body too.
    server.set_error_handler([](const httplib::Request&, httplib::Response& response) {
      if (!response.body.empty()) return;
      const char* reason = response.status == 404   ? "not found"
                           : response.status == 413 ? "the body is over the size limit"
                                                    : "bad request";
      answerError(response, response.status, reason);
    });
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
          answerError(response, 500, "internal error");
        });

    // One line per request, without the query string: keys travel there and in the body.
    server.set_logger([this](const httplib::Request& request, const httplib::Response& response) {
      std::ostringstream line;
      line << timestamp() << ' ' << request.remote_addr << ' ' << request.method << ' '
           << request.path << ' ' << response.status << ' ' << response.body.size();
      log(line.str());
    });
  }

  ServiceOptions options;
  std::mutex logMutex;
  ApiKeys keys;
  std::unique_ptr<JobStore> store;
  std::mutex endedMutex;
  std::condition_variable ended;  // a job ended
  bool waitersReleased = false;
  std::unique_ptr<WorkerPool> pool;
  httplib::Server server;
  std::mutex runMutex;
  bool stopping = false;
  bool runEntered = false;
  std::atomic<bool> runDone{false};
};

Service::Service(ServiceOptions options) : state_(std::make_unique<State>(std::move(options))) {}

Service::~Service() {
  stop();
}

bool Service::start(std::string& problem) {
  State& state = *state_;
  const ServiceOptions& options = state.options;
  quietRecognizerLog();

  state.keys = ApiKeys::load(options.keyFile, problem);
  if (!problem.empty()) return false;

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

  {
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

  if (!state.store->open(problem)) return false;
  const std::uint64_t pending = state.store->counts().queued;

  state.pool = std::make_unique<WorkerPool>(*state.store, model);
  if (!state.pool->start(options.workers == 0 ? 1 : options.workers, problem)) return false;

  state.server.new_task_queue = [] { return new httplib::ThreadPool(kConnectionThreads); };
  const auto readTimeout =
      std::chrono::duration_cast<std::chrono::microseconds>(options.readTimeout);
  state.server.set_read_timeout(static_cast<std::time_t>(readTimeout.count() / 1000000),
                                static_cast<std::time_t>(readTimeout.count() % 1000000));
  // One request per connection: a refused upload leaves its body unread, and the library opens
  // a connection of its own for every call anyway.
  state.server.set_keep_alive_max_count(1);
  state.routes();
  if (options.port == 0) {
    port_ = state.server.bind_to_any_port(options.host);
  } else {
    port_ = state.server.bind_to_port(options.host, options.port) ? options.port : -1;
  }
  if (port_ <= 0) {
    problem = "cannot listen on " + options.host + ":" + std::to_string(options.port);
    return false;
  }
  state.log("listening on http://" + options.host + ":" + std::to_string(port_) + " with " +
            std::to_string(options.workers) + " workers, " + std::to_string(pending) +
            " unfinished jobs queued");
  return true;
}

void Service::run() {
  {
    std::lock_guard lock(state_->runMutex);
    if (state_->stopping) return;
    state_->runEntered = true;
  }
  state_->server.listen_after_bind();
  state_->runDone = true;
}

void Service::stop() {
  State& state = *state_;
  bool entered = false;
  {
    std::lock_guard lock(state.runMutex);
    state.stopping = true;
    entered = state.runEntered;
  }
  state.releaseWaiters();
  if (entered) {
    // run may be a moment away from listening; the server only stops once it listens.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!state.server.is_running() && !state.runDone &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  state.server.stop();
  if (state.pool) state.pool->stop();
}

}  // namespace kel::service

// The request path, in process: a request's bytes as the front end parses them (the head, then
// the body in its transfer coding), the router, and every route's handler over a real store in
// a scratch folder. The exchange is a fake, which shows what the network cannot: that each
// request is answered exactly once and reads its body at most once, and that every answer said
// to be JSON is JSON. A parked request is resumed at once, after a stand-in for the
// workers has finished every queued job, so that the answers of ended jobs are reached too.
//
// "{finished}" in a request stands for the id of a finished job of the key below; "{fail}"
// makes the stand-in fail the request's job instead, with one of the failures a worker writes.
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "service/api_keys.h"
#include "service/http_head.h"
#include "service/job_log.h"
#include "service/job_store.h"
#include "service/log.h"
#include "service/metrics.h"
#include "service/request_phrases.h"
#include "service/result_waiters.h"
#include "service/routes.h"
#include "service/routes_health.h"
#include "service/routes_native.h"
#include "service/routes_openai.h"
#include "service/routes_page.h"
#include "service/upload.h"

namespace {

namespace http = boost::beast::http;
using namespace kel::service;

constexpr const char* kKey = "fuzz-key-0123456789abcdef";
constexpr std::size_t kPieceBytes = 64 * 1024;  // a body piece, as the front end reads them

// What a worker makes of any job here.
Transcript heard() {
  Transcript transcript;
  transcript.text = "open the front door";
  transcript.words = {
      {"open", 0.1, 0.4}, {"the", 0.45, 0.6}, {"front", 0.6, 0.9}, {"door", 1.7, 2.1}};
  transcript.duration = 2.5;
  return transcript;
}

// The service's parts, as the service puts them together, on a scratch data folder.
struct World {
  std::filesystem::path dataDir = kel::fuzz::scratchFolder() / "data";
  Log log{LogLevel::Debug, [](const std::string&) {}, LogFormat::Text};
  JobLog jobs{log, std::chrono::seconds(60)};
  KeyHolder keys;
  KeyDigest owner = *ApiKeys::fromKeys({kKey}).check(kKey);
  ResultWaiters waiters;
  MetricsPage metrics;
  PhraseCompiler phrases;
  UnverifiedSpool unverified{4u << 20};
  std::atomic<bool> draining{false};
  std::unique_ptr<JobStore> store;
  std::unique_ptr<NativeApi> native;
  std::unique_ptr<OpenAiApi> openAi;
  std::unique_ptr<HealthApi> health;
  Router router;
  std::string finished;  // the id of the finished job
  bool failing = false;  // the request's job fails
  std::size_t failures = 0;

  World() {
    keys.replace(ApiKeys::fromKeys({kKey}));
    store = makeSqliteStore(dataDir);
    store->onJobEnded([this](const std::string& id) { waiters.wake(id); });
    if (!store->open()) std::abort();
    constexpr std::uint64_t kMaxBody = 1u << 20;
    constexpr std::chrono::seconds kMaxAudio{60};
    native = std::make_unique<NativeApi>(NativeApiParts{*store, keys, waiters, jobs, unverified,
                                                        phrases, draining, kMaxBody, kMaxAudio,
                                                        std::chrono::milliseconds(1)});
    openAi = std::make_unique<OpenAiApi>(OpenAiParts{*store, keys, waiters, jobs, unverified,
                                                     draining, kMaxBody, kMaxAudio,
                                                     std::chrono::milliseconds(1), false, phrases});
    health = std::make_unique<HealthApi>(HealthParts{*store, draining, metrics, dataDir, 0});
    router.add(native->routes());
    router.add(openAi->routes());
    router.add(health->routes());
    router.add(pageRoutes());
  }

  // Ends every queued job as a worker would: finished, or failed when failing.
  void work() {
    static const char* const kFailures[] = {
        "unsupported audio: the file is not audio", "audio too long: it lasts 61 s",
        "bad audio: the file is damaged", "bad phrases: the words qx are not in the dictionary",
        "the decoder ran out of memory"};
    while (const auto job = store->claim(std::chrono::seconds(30))) {
      const bool ended = failing ? store->fail(*job, kFailures[failures++ % std::size(kFailures)])
                                 : store->finish(*job, heard());
      if (!ended) std::abort();
    }
  }

  // The finished job, made again when a request deleted it.
  void keepFinished() {
    JobRecord record;
    if (!finished.empty() && store->find(finished, owner, record) == StoreResult::Done) return;
    const auto upload = store->incomingPath();
    std::ofstream(upload, std::ios::binary).put('\0');
    const auto made = store->create(upload, owner, [](const std::string&) {});
    if (!made) std::abort();
    finished = *made;
    failing = false;
    work();
  }
};

World& world() {
  static World* made = new World;  // lives as long as the process: the store's threads use it
  return *made;
}

class Exchange final : public HttpExchange {
 public:
  Exchange(HttpRequest request, http::request_parser<http::empty_body>& head, std::string_view rest)
      : request_(std::move(request)), head_(head), rest_(rest) {}

  const HttpRequest& request() const override { return request_; }

  void answer(HttpAnswer answer) override {
    if (answer_) std::abort();  // answered twice
    const bool json = answer.contentType.starts_with("application/json");
    if (json && nlohmann::json::parse(answer.body, nullptr, false).is_discarded()) std::abort();
    answer_ = std::move(answer);
  }

  void readBody(std::function<bool(const char*, std::size_t)> sink,
                std::function<void(BodyEnd, const std::string&)> done) override {
    if (bodyRead_) std::abort();  // a body is read once
    bodyRead_ = true;
    http::request_parser<http::string_body> parser(std::move(head_));
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::system::error_code error;
    std::string_view rest = rest_;
    while (!error && !parser.is_done() && !rest.empty()) {
      const std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), error);
      rest.remove_prefix(used);
      if (used == 0 && !error) break;
    }
    if (error || !parser.is_done()) {
      // The client sent a malformed body, or went away before its end.
      return done(BodyEnd::Broken, error ? error.message() : "the client went away");
    }
    const std::string& body = parser.get().body();
    for (std::size_t at = 0; at < body.size(); at += kPieceBytes) {
      if (!sink(body.data() + at, std::min(kPieceBytes, body.size() - at))) {
        return done(BodyEnd::Stopped, {});
      }
    }
    done(BodyEnd::Complete, {});
  }

  void park(std::chrono::milliseconds, std::function<void()> resume) override {
    world().work();
    resume();
  }
  void wake() override {}
  void beginAnswer(HttpAnswer head) override {
    answer(std::move(head));
    streamed_ = true;
  }
  void moreAnswer(std::string part, bool) override {
    if (!streamed_) std::abort();  // more of an answer that was not begun
    answer_->body += part;
  }
  bool closed() const override { return false; }
  void upgrade(WebSocketOptions,
               std::function<WebSocketEvents(std::shared_ptr<WebSocketChannel>)>) override {
    HttpAnswer refused;
    refused.status = 400;
    refused.body = R"({"error":"no WebSocket here"})";
    answer(std::move(refused));
  }

  const std::optional<HttpAnswer>& answered() const { return answer_; }

 private:
  HttpRequest request_;
  http::request_parser<http::empty_body>& head_;
  std::string_view rest_;
  bool bodyRead_ = false;
  bool streamed_ = false;
  std::optional<HttpAnswer> answer_;
};

// The bytes with each token replaced.
std::string replaced(std::string_view bytes, std::string_view token, const std::string& with) {
  std::string out;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t found = bytes.find(token, at);
    out.append(bytes.substr(at, found - at));
    if (found == std::string_view::npos) break;
    out += with;
    at = found + token.size();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& service = world();
  service.keepFinished();
  const std::string_view given = kel::fuzz::asText(data, size);
  service.failing = given.find("{fail}") != std::string_view::npos;
  const std::string bytes = replaced(replaced(given, "{finished}", service.finished), "{fail}", "");

  http::request_parser<http::empty_body> head;
  head.header_limit(32 * 1024);
  head.body_limit(std::numeric_limits<std::uint64_t>::max());
  head.eager(false);
  boost::system::error_code error;
  const std::size_t used = head.put(boost::asio::buffer(bytes.data(), bytes.size()), error);
  if (error || !head.is_header_done()) return 0;  // refused or dropped by the front end

  HttpRequest request;
  request.remote = "127.0.0.1";
  if (takeHead(head.get(), 100, request)) return 0;
  auto exchange =
      std::make_shared<Exchange>(std::move(request), head, std::string_view(bytes).substr(used));
  service.router.dispatch(exchange);
  if (!exchange->answered()) std::abort();  // every request is answered
  if (const auto& answer = exchange->answered(); !answer->jobId.empty()) {
    (void)service.store->remove(answer->jobId, service.owner);
  }
  return 0;
}

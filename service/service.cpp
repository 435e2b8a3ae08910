/*
 * Builds one service process from its parts and takes it down again. start() runs the steps of
 * State in a fixed order, each using what earlier ones made: the bound front end, the model, the
 * store, the workers, then the routes. Requests pass from the front end through the router to the
 * API objects, which share the store and the waiters with the workers; a job's end comes back as a
 * callback that wakes whoever waits for it. The role decides which parts exist, so a null pointer
 * marks a part this process does not have. stop() runs once, and the atomic draining flag tells
 * the parts that it has begun.
 */
#include "service/service.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "service/api_keys.h"
#include "service/http_metrics.h"
#include "service/job_log.h"
#include "service/job_store.h"
#include "service/live_decoder.h"
#include "service/log.h"
#include "service/metrics.h"
#include "service/realtime.h"
#include "service/recognizer.h"
#include "service/result_waiters.h"
#include "service/routes.h"
#include "service/routes_health.h"
#include "service/routes_native.h"
#include "service/routes_openai.h"
#include "service/routes_page.h"
#include "service/startup.h"
#include "service/store_moves.h"
#include "service/tls_files.h"
#include "service/worker_pool.h"

namespace kel::service {
namespace {

using Clock = std::chrono::steady_clock;

// The longest a transcription of the OpenAI-compatible API waits for its job.
constexpr std::chrono::milliseconds kSyncWait{10 * 60 * 1000};

// The job's worker-side step, told to the log.
void tell(JobLog& jobs, const JobEvent& event) {
  // There is no default case, so a compiler that checks enum switches can point out a new kind of
  // event that is not handled here. Only Fault and Failed pass on an error, and only Finished and
  // Failed a decode time.
  switch (event.kind) {
    case JobEvent::Running:
      return jobs.running(event.id);
    case JobEvent::Released:
      return jobs.released(event.id);
    case JobEvent::Lost:
      return jobs.leaseLost(event.id);
    case JobEvent::Deleted:
      return jobs.givenUpDeleted(event.id);
    case JobEvent::Fault:
      return jobs.workerFault(event.id, event.error);
    case JobEvent::Finished:
      return jobs.finished(event.id, event.decodeTime);
    case JobEvent::Failed:
      return jobs.failed(event.id, event.decodeTime, event.error);
  }
}

}  // namespace

struct Service::State {
  // The last argument of requests is the longer of the two waits in whole seconds, but at least
  // 60. The default waits of 20000 ms and 5000 ms give 20 s, which is raised to 60; a result wait
  // of 90000 ms would give 90.
  explicit State(ServiceOptions given)
      : options(std::move(given)),
        log(options.logLevel, options.log, options.logFormat, options.logFile),
        // The decode-time buckets reach the longest audio taken.
        jobs(log, std::chrono::duration_cast<std::chrono::seconds>(options.maxAudio)),
        requests(router, std::max(std::chrono::duration_cast<std::chrono::seconds>(
                                      std::max(options.resultWait, options.readTimeout)),
                                  std::chrono::seconds(60))) {}

  // A front end answers HTTP; a worker decodes; a process in the role "all" does both.
  bool serves() const { return options.role != ServiceRole::Worker; }
  // A front end still runs live sessions; this tells only whether the process takes jobs from the
  // store.
  bool decodes() const { return options.role != ServiceRole::Front; }

  // -- the start-up steps, in order
  Outcome<> openLog() { return log.open(); }

  // A worker succeeds here without reading a key file. Elsewhere a file that cannot be loaded ends
  // the start-up, while short keys or loose permissions are only warned of.
  Outcome<> loadKeys() {
    if (!serves()) return {};
    Outcome<ApiKeys> loaded = ApiKeys::load(options.keyFile);
    if (!loaded) return loaded.problem();
    warnOfShortKeys(*loaded);
    keys.replace(std::move(*loaded));
    warnIfReadableByOthers();
    return {};
  }

  // The listening socket, before anything slow: a taken port fails at once and touches nothing.
  Outcome<> bindFrontEnd() {
    if (!serves()) return {};
    HttpLimits limits;
    limits.headerTimeout = options.headerTimeout;
    limits.readTimeout = options.readTimeout;
    limits.bodyMinRate = options.bodyMinRate;
    limits.bodyGrace = options.bodyGrace;
    limits.bodyTimeout = options.bodyTimeout;
    limits.maxBodies = options.maxBodies;
    limits.maxConnections = options.maxConnections;
    limits.maxPerAddress = options.maxPerAddress;
    // The two paths whose connections have slots of their own, counted apart in the metrics, so
    // that health checks and scrapes do not compete with ordinary requests.
    limits.reservedPaths = {"/healthz", "/metrics"};
    limits.trustedProxies = TrustedProxies(options.trustedProxies);
    // The callbacks capture this State, so it must outlive the front end. The router has no routes
    // yet: serve() adds them before it calls front->start().
    front = std::make_unique<HttpFront>(
        limits, HttpTls{options.tlsCert.string(), options.tlsKey.string()},
        [this](std::shared_ptr<HttpExchange> exchange) { router.dispatch(exchange); },
        [this](LogLevel level, const std::string& line) { log(level, line); },
        [this](const HttpDone& done) { requests.observe(done); },
        [this](const HttpRequest& request) { return router.failed(request); });
    // Every answer shaped here gets its Retry-After before shapeApiAnswer() sees it, so the order
    // of the two steps matters to whatever the latter does with headers.
    front->shapeAnswers([this](const HttpRequest& request, HttpAnswer& answer) {
      if (answer.status == 503) {
        const auto has = [&](std::string_view name) {
          return std::any_of(answer.headers.begin(), answer.headers.end(),
                             [&](const auto& header) { return header.first == name; });
        };
        // A handler that knows a better delay keeps its own value. Names are compared exactly, so
        // it has to spell the header this way to be recognised.
        if (!has("Retry-After")) {
          answer.headers.emplace_back("Retry-After", std::to_string(retryAfter()));
        }
      }
      shapeApiAnswer(request, answer);
    });
    // All the addresses must bind: the first that cannot be bound ends the start-up, even if
    // others before it succeeded.
    for (const ListenAddress& address : listenAddresses()) {
      std::string problem;
      if (!front->bind(address.host, address.port, problem)) return Problem::lasting(problem);
    }
    // Comes after the binding and only warns, so an expired certificate does not keep the service
    // from starting.
    if (front->tls()) checkCertificateFile();
    return {};
  }

  // Runs in every role, because a front end uses the model too: serve() hands it to the live
  // decoders and tells the OpenAI routes whether it has a grammar.
  Outcome<> loadModel() {
    Outcome<RecognizerModel> prepared =
        prepareModel(ModelFiles{options.acousticModel, options.dictionary, options.languageModel,
                                options.grammarFile, options.phraseFile},
                     decodes());
    if (!prepared) return prepared.problem();
    model = std::move(*prepared);
    return {};
  }

  // The data folder, or the database every front end and worker shares.
  Outcome<> openStore() {
    store = options.store.empty()
                ? makeSqliteStore(options.dataDir, {},
                                  [this](const std::string& line) { log.warning(line); })
                : makePostgresStore(options.store, options.dataDir,
                                    PostgresTuning{options.storeConnections});
    // Only a warning, since the shared store works without those jobs. holdsJobs() looks for
    // jobs.db or a jobs folder; an import renames the database to jobs.db.moved, which no longer
    // counts.
    if (!options.store.empty() && holdsJobs(options.dataDir)) {
      log.warning("the data folder " + options.dataDir.string() +
                  " holds jobs of its own store, which the --store does not serve: move them "
                  "with kel-speech-service --store URL --import-from " +
                  options.dataDir.string());
    }
    // Both callbacks are set before open(), so an event raised while the store opens already has
    // its receiver. This one wakes the requests parked on the job's result.
    store->onJobEnded([this](const std::string& id) { waiters.wake(id); });
    store->onFault([this](const std::string& line) { log(LogLevel::Error, line); });
    if (auto opened = store->open(); !opened) return opened;
    // Counted before the workers start, so the start-up line tells what was found in the store and
    // not what is left after the first claims.
    unfinishedAtStart = store->counts();
    return {};
  }

  Outcome<> startWorkers() {
    if (!decodes()) return {};
    pool = std::make_unique<WorkerPool>(*store, model, options.lease,
                                        [this](const JobEvent& event) { tell(jobs, event); });
    pool->setDecoding(options.maxAudio);
    // The words of each utterance, for the replies that stream them.
    pool->onUtterance([this](const ClaimedJob& job, const Transcript& soFar) {
      // The words are passed on before the hook runs, so a test that holds the decode in
      // afterUtterance can already see them at the waiters.
      waiters.heard(job.id, soFar.words);
      if (options.afterUtterance) options.afterUtterance(job.id);
    });
    // Zero workers would leave a decoding process with queued jobs and nobody to take them, so 0
    // becomes 1. retryAfter() makes the same correction.
    return pool->start(options.workers == 0 ? 1 : options.workers);
  }

  // The API objects come first, then their routes and metrics, and the front end starts last: no
  // request can arrive while a route or an object behind it is still missing. A worker skips all
  // this and only writes its start-up line.
  Outcome<> serve() {
    if (serves()) {
      native = std::make_unique<NativeApi>(
          NativeApiParts{*store, keys, waiters, jobs, unverified, requestPhrases, draining,
                         options.maxBodyBytes, options.maxAudio, options.resultWait});
      health = std::make_unique<HealthApi>(
          HealthParts{*store, draining, metrics, options.dataDir, kDiskReserve});
      openAi = std::make_unique<OpenAiApi>(
          OpenAiParts{*store, keys, waiters, jobs, unverified, draining, options.maxBodyBytes,
                      options.maxAudio, kSyncWait, !model.grammar.empty(), requestPhrases});
      // The last argument is the smaller of the session limit and the processor count. With 8
      // sessions, 4 processors give 4 and 16 give 8. hardware_concurrency() may return 0 when it
      // cannot tell, which counts as 1.
      live = std::make_unique<LiveDecoderPool>(
          model, options.liveSessions,
          std::min(options.liveSessions, std::max(1u, std::thread::hardware_concurrency())));
      realtime = std::make_unique<RealtimeApi>(
          RealtimeParts{keys, *live, requestPhrases, draining, log,
                        RealtimeLimits{options.liveIdleTimeout, options.liveMaxDuration}});
      router.add(native->routes());
      router.add(openAi->routes());
      router.add(realtime->routes());
      // Errors the router itself makes under this prefix take the OpenAI error form, so clients of
      // that API can parse them like the errors of its handlers.
      router.shapeErrors("/v1/",
                         [](int status, const std::string& message, const std::string& param) {
                           return openAiError(status, message, param);
                         });
      router.add(health->routes());
      if (options.page) router.add(pageRoutes());
      addMetrics();
      // Set before front->start(), because the first answer may already ask retryAfter(), which
      // touches the store only once this is true.
      serving = true;
      front->start();
      scheduleExpiry();
    }
    logStarted();
    return {};
  }

  // -- around the steps

  // Seconds until the jobs waiting now are decoded. The count of them is the store's, taken at
  // most once a second on a blocking-work thread: this is asked on any thread, an I/O thread
  // too, which must not wait on the store.
  int retryAfter() {
    // Answers from the last count without waiting for a new one. The call that starts a recount
    // still uses the old figure, and the very first uses 0; later calls see the new one.
    const auto now = Clock::now().time_since_epoch().count();
    // The exchange must stay last. It runs only when a count is due, and of several threads
    // arriving together just one finds false and goes on. Placed earlier, it could set the flag
    // with no count started to clear it, and the figure would never be renewed.
    if (serving && now - waitingAt.load() > Clock::duration(std::chrono::seconds(1)).count() &&
        !countingWaiting.exchange(true)) {
      front->blocking([this] {
        const JobCounts counts = store->counts();
        waiting = counts.queued + counts.running;
        waitingAt = Clock::now().time_since_epoch().count();
        // Cleared after the new time is stored. The other way round, another thread could find the
        // flag free and the time still old, and start a second count at once.
        countingWaiting = false;
      });
    }
    return retryAfterSeconds(waiting.load(), jobs.meanDecodeSeconds(),
                             std::max(1u, options.workers));
  }

  std::vector<ListenAddress> listenAddresses() const {
    // A given list replaces host and port entirely; it is not added to them.
    if (options.listen.empty()) return {{options.host, options.port}};
    return options.listen;
  }

  // Warns of a certificate clients will refuse, or soon will; keeps its expiry for the metrics.
  void checkCertificateFile() {
    // Runs at start-up and again after a TLS reload, while a scrape may be reading the expiry,
    // which is why that is atomic. If the certificate cannot be checked, the expiry keeps its
    // former value, 0 at first.
    std::vector<std::string> hosts;
    for (const ListenAddress& address : listenAddresses()) hosts.push_back(address.host);
    const auto checked =
        checkCertificate(options.tlsCert.string(), hosts, std::chrono::system_clock::now());
    if (!checked) return log.warning(checked.problem().forLog());
    certificateExpiry = std::chrono::duration<double>(checked->notAfter.time_since_epoch()).count();
    for (const std::string& warning : checked->warnings) log.warning(warning);
  }

  // Logs how many keys are short, never the keys themselves. Callers run it before they move the
  // loaded keys into the holder.
  void warnOfShortKeys(const ApiKeys& loaded) {
    if (loaded.shortKeys() == 0) return;
    log.warning(std::to_string(loaded.shortKeys()) + " of the keys in " + options.keyFile.string() +
                " are shorter than " + std::to_string(kShortKey) +
                " characters, and easily guessed; make keys with kel-speech-service --new-key");
  }

  // Looks only at the bits for other users: mode 0644 warns, 0640 does not. If the file's status
  // cannot be read it says nothing, as the keys are loaded by then.
  void warnIfReadableByOthers() {
    std::error_code error;
    const auto permissions = std::filesystem::status(options.keyFile, error).permissions();
    if (error) return;
    using std::filesystem::perms;
    if ((permissions & (perms::others_read | perms::others_write)) != perms::none) {
      log.warning("the key file " + options.keyFile.string() +
                  " may be read by every user of this machine; chmod o-rw it");
    }
  }

  // The callbacks reach through front, store and realtime, so this may be called only after
  // serve() has made them, and only in a process that serves.
  void addMetrics() {
    metrics.add([](MetricsWriter& out) {
      out.family("kel_build_info", "gauge", "The service's version, as a label.");
      out.sample("kel_build_info", {{"version", KEL_SERVICE_VERSION}}, std::uint64_t{1});
    });
    metrics.add([this](MetricsWriter& out) {
      // Read once for the whole block, so the samples below come from the same set of counters.
      const HttpCounters http = front->counters();
      out.family("kel_http_requests_total", "counter",
                 "Requests answered, by code: refusals at a cap as 503, clients gone before "
                 "their answer as 499.");
      for (const auto& [status, count] : http.answers) {
        out.sample("kel_http_requests_total", {{"code", std::to_string(status)}}, count);
      }
      out.gauge("kel_http_connections_open", "Connections open now.", http.open);
      out.counter("kel_http_connections_accepted_total", "Connections accepted.", http.accepted);
      out.family("kel_http_connections_refused_total", "counter",
                 "Connections refused over a cap.");
      out.sample("kel_http_connections_refused_total", {{"limit", "total"}}, http.refusedTotal);
      out.sample("kel_http_connections_refused_total", {{"limit", "address"}}, http.refusedAddress);
      out.sample("kel_http_connections_refused_total", {{"limit", "bodies"}}, http.refusedBodies);
      out.gauge("kel_http_bodies_open", "Connections receiving a body now.", http.bodies);
      out.counter("kel_http_bodies_late_total",
                  "Bodies ended as silent, slower than --body-min-rate or longer than "
                  "--body-timeout.",
                  http.lateBodies);
      // The parked count is signed. Without the floor at 0, a passing -1 would turn into
      // 18446744073709551615 in the unsigned gauge.
      out.gauge("kel_http_results_waiting", "Result requests waiting for their job to end.",
                static_cast<std::uint64_t>(std::max<std::int64_t>(0, waiters.parkedCount())));
      out.gauge("kel_http_connections_reserved",
                "Connections in the slots reserved for /healthz and /metrics.", http.reservedOpen);
      if (front->tls()) {
        out.counter("kel_tls_handshake_failures_total", "TLS handshakes that failed.",
                    http.handshakeFailures);
        out.gauge("kel_tls_certificate_expiry_timestamp_seconds",
                  "When the certificate served expires, in seconds since the Unix epoch.",
                  certificateExpiry.load());
      }
      requests.write(out);
    });
    metrics.add([this](MetricsWriter& out) {
      // Asks the store itself, so writing the metrics page takes as long as this count does. The
      // queued figure is given twice, as a state and as the queue depth.
      const JobCounts counts = store->counts();
      out.family("kel_jobs", "gauge", "Jobs in the store, by state.");
      out.sample("kel_jobs", {{"state", "queued"}}, counts.queued);
      out.sample("kel_jobs", {{"state", "running"}}, counts.running);
      out.sample("kel_jobs", {{"state", "finished"}}, counts.finished);
      out.sample("kel_jobs", {{"state", "failed"}}, counts.failed);
      out.gauge("kel_job_queue_depth", "Jobs waiting for a worker.", counts.queued);
      jobs.writeMetrics(out);
    });
    metrics.add([this](MetricsWriter& out) { realtime->writeMetrics(out); });
    metrics.add([](MetricsWriter& out) { writeProcessMetrics(out); });
  }

  // Adds queued and running jobs as counted when the store opened: 3 queued and 1 running are told
  // as 4 unfinished. A worker has no front end to ask for URLs and returns before that part.
  void logStarted() {
    // The store is named without its URL, which may hold a password.
    const std::string where = options.store.empty() ? "the data folder " + options.dataDir.string()
                                                    : std::string("the shared PostgreSQL store");
    const std::string unfinished =
        std::to_string(unfinishedAtStart.queued + unfinishedAtStart.running) +
        " unfinished jobs queued";
    if (!serves()) {
      log.info("decoding with " + std::to_string(options.workers) + " workers on " + where + ", " +
               unfinished);
      return;
    }
    std::string urls;
    for (const std::string& url : front->urls()) urls += (urls.empty() ? "" : ", ") + url;
    log.info(
        "listening on " + urls +
        (decodes() ? " with " + std::to_string(options.workers) + " workers" : " (front end)") +
        " on " + where + ", " + unfinished);
  }

  // Deletes the jobs ended longer ago than --keep, now and then.
  void scheduleExpiry() {
    // A tenth of the keeping time, held between 1 second and 10 minutes. The default 7 days would
    // give 16.8 hours and becomes 10 minutes; a keep of 60 s gives 6 s, and one of 5 s gives 1 s
    // instead of half a second.
    const auto period = std::clamp(options.keep / 10, std::chrono::milliseconds(1000),
                                   std::chrono::milliseconds(600000));
    // The timer only hands the work over, as the deletion waits on the store and must not hold up
    // an I/O thread. The next timer is set when a pass is over, so passes never overlap, however
    // long one takes.
    front->after(period, [this] {
      front->blocking([this] {
        // Returning without a new timer ends the chain once a stop has begun.
        if (draining) return;
        jobs.expired(store->expire(options.keep));
        scheduleExpiry();
      });
    });
  }

  // /healthz says the data folder's disk is full when it has less free than this: not even a
  // few seconds of audio would fit.
  static constexpr std::uint64_t kDiskReserve = 1u << 20;

  // Stays first: members are initialised in the order declared here, and unverified and log are
  // built from it. With the default body limit of 64 MiB, unverified gets 256 MiB. For the same
  // reason log must precede jobs, and router must precede requests.
  ServiceOptions options;
  // What uploads whose key has not yet arrived may spool together (upload.h).
  UnverifiedSpool unverified{4 * options.maxBodyBytes};
  Log log;
  JobLog jobs;
  KeyHolder keys;
  ResultWaiters waiters;
  MetricsPage metrics;
  Router router;
  PhraseCompiler requestPhrases;  // checks the phrases requests bring, at the front end
  RequestMetrics requests;
  std::atomic<double> certificateExpiry{0};
  RecognizerModel model;
  JobCounts unfinishedAtStart;
  // Set once by stop() and never cleared, so a stopped service cannot be started again with the
  // same State.
  std::atomic<bool> draining{false};
  std::atomic<bool> serving{false};       // the routes are in place, and so is the store
  std::atomic<std::uint64_t> waiting{0};  // jobs queued and running, as last counted
  std::atomic<Clock::rep> waitingAt{0};   // when
  std::atomic<bool> countingWaiting{false};
  bool started = false;  // every start-up step done

  // Guards stopping and stopped. The first is claimed by the call of stop() that does the work;
  // the second becomes true when that work is over and releases run() and the other callers.
  std::mutex runMutex;
  std::condition_variable runChanged;
  bool stopping = false;
  bool stopped = false;

  // Last, so that they go first: the store may call back into the members above until it is
  // gone, and the workers, the routes and the front end use the store.
  std::unique_ptr<JobStore> store;
  std::unique_ptr<WorkerPool> pool;
  std::unique_ptr<NativeApi> native;
  std::unique_ptr<OpenAiApi> openAi;
  std::unique_ptr<HealthApi> health;
  // The live sessions use both until they have ended: after the front end, which ends them.
  std::unique_ptr<LiveDecoderPool> live;
  std::unique_ptr<RealtimeApi> realtime;
  std::unique_ptr<HttpFront> front;
};

Service::Service(ServiceOptions options) : state_(std::make_unique<State>(std::move(options))) {}

// Works after a failed start as well, because stop() tests each part before using it. After an
// earlier stop() it returns at once.
Service::~Service() {
  stop();
}

// A refusal leaves the parts of the later steps unmade, and the destructor takes down those that
// exist. The port is kept only on success; with port 0 in the options this is how a caller learns
// which one was taken. A worker reports 0.
Outcome<> Service::start() {
  State& state = *state_;
  quietRecognizerLog();
  Outcome<> started = runStartup({
      {"log", [&] { return state.openLog(); }},
      {"keys", [&] { return state.loadKeys(); }},
      {"front end", [&] { return state.bindFrontEnd(); }},
      {"model", [&] { return state.loadModel(); }},
      {"store", [&] { return state.openStore(); }},
      {"workers", [&] { return state.startWorkers(); }},
      {"serving", [&] { return state.serve(); }},
  });
  state.started = started.ok();
  if (started && state.front) port_ = state.front->port();
  return started;
}

// Tests the flag before sleeping, so it returns at once if stop() has already ended. It does not
// look at whether start() succeeded.
void Service::run() {
  std::unique_lock lock(state_->runMutex);
  state_->runChanged.wait(lock, [&] { return state_->stopped; });
}

void Service::stop() {
  State& state = *state_;
  {
    std::unique_lock lock(state.runMutex);
    // A later caller waits for the first to finish, so every return from stop() means that all is
    // down.
    if (state.stopping) {
      state.runChanged.wait(lock, [&] { return state.stopped; });
      return;
    }
    state.stopping = true;
  }
  // One deadline for the whole stop, not one for each part: time the front end or the workers use
  // is taken from what follows.
  const auto deadline = Clock::now() + state.options.drainTimeout;
  // Set before any part is told to stop, so handlers and the expiry pass see it from the first
  // moment of the drain.
  state.draining = true;
  if (state.pool) {
    state.log(LogLevel::Info, "stopping: running jobs may finish within " +
                                  std::to_string(state.options.drainTimeout.count()) + " ms");
  }
  if (state.front) state.front->drain();
  if (state.pool) {
    // The workers get what remains. With a drain time of 30 s and 2 s spent on the front end, that
    // is 28 s; if the deadline has passed, they get zero instead of a negative time.
    state.pool->stop(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(Clock::duration::zero(), deadline - Clock::now())));
  }
  if (state.front) {
    // Answers on their way get what is left of the drain time, and a moment at least.
    state.front->waitIdle(std::max(deadline, Clock::now() + std::chrono::milliseconds(200)));
    state.front->stop();
  }
  // The decoding of live sessions the front end has closed ends.
  if (state.live) state.live->stop();
  // A process whose start-up was refused never said it was running, so it does not say it stopped.
  if (state.started) state.log.info("stopped");
  {
    // Changed under the lock, so a waiter that has just found the flag false is already asleep
    // when the notification comes, and cannot miss it.
    std::lock_guard lock(state.runMutex);
    state.stopped = true;
  }
  state.runChanged.notify_all();
}

void Service::reload() {
  State& state = *state_;
  // The log goes first, so that the messages of the steps below land in the newly opened file, as
  // after a log rotation. A failure here does not keep the keys and the certificate from being
  // reloaded.
  if (const auto reopened = state.log.reopen(); !reopened) {
    state.log.warning("the log file stays the one open: " + reopened.problem().forLog());
  }
  reloadKeys();
  if (!state.front || !state.front->tls()) return;
  if (const auto reloaded = state.front->reloadTls(); !reloaded) {
    state.log.warning("TLS certificate not reloaded, the one in use stays: " +
                      reloaded.problem().forLog());
    return;
  }
  state.log.info("TLS certificate reloaded from " + state.options.tlsCert.string());
  // Only after a successful reload: the check reads the file, and after a refused one the expiry
  // in the metrics could describe a certificate that is not being served.
  state.checkCertificateFile();
}

void Service::reloadKeys() {
  State& state = *state_;
  if (!state.serves()) {
    state.log.info("a worker holds no keys: nothing to reload");
    return;
  }
  // Loaded into a local first, so a file that cannot be used never touches the keys in use.
  Outcome<ApiKeys> loaded = ApiKeys::load(state.options.keyFile);
  if (!loaded) {
    state.log.warning("keys not reloaded, " + std::to_string(state.keys.current()->size()) +
                      " still accepted: " + loaded.problem().reason);
    return;
  }
  // Taken now, since the keys are moved away before the log line that names their number.
  const std::size_t count = loaded->size();
  state.warnOfShortKeys(*loaded);
  state.keys.replace(std::move(*loaded));
  state.log.info("keys reloaded: " + std::to_string(count) + " accepted");
  state.warnIfReadableByOthers();
}

}  // namespace kel::service

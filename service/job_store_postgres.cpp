// The PostgreSQL backend of the job store: many front ends and workers on several machines share
// one database.
//
//   kel_jobs    one row a job: owner, state, the lease of the worker that holds it, the result
//   kel_audio   the upload of a job not yet ended, in chunks of kChunkBytes: deleted in the
//               transaction that ends the job (its result is all that is read after that)
//   kel_schema  the versions of kMigrations applied so far
//
// Times come from the database's clock, so the nodes' clocks need not agree. Two channels carry
// wake-ups: kel_job_queued (idle workers look for work) and kel_job_ended (payload: the job's id;
// the result requests waiting on it answer). A new job and an end, the changes of every job, are
// announced just after their transaction commits, on the same connection: a transaction that
// notifies holds the database's one notification lock until its commit is flushed, so commits
// that notify wait for each other's flushes, where commits that do not are flushed together. A
// process that ends between the two leaves that wake-up unsent: idle workers look again within a
// second, and a waiting result request answers when its wait is over. Rarer changes (a deletion,
// a release, a lapsed lease) notify inside their transaction.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <unistd.h>

#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/job_policy.h"
#include "service/job_store.h"
#include "service/json_text.h"

namespace kel::service {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Uploads travel to and from the database in pieces of this size: at most one piece of a job's
// audio is in this process's memory at a time.
constexpr std::size_t kChunkBytes = 1 << 20;
// After a connection attempt fails, calls fail at once with its reason for this long instead of
// each waiting for a connection of its own.
constexpr auto kRetryConnectAfter = 500ms;
// How long a call waits for one of the pool's connections when all are lent out.
constexpr auto kPoolWait = 10s;
// The advisory lock that makes one starting node at a time apply the migrations.
constexpr std::int64_t kMigrationLock = 0x6b656c6d69677261;  // "kelmigra"

// The schema, one step a version; a step is never changed once released, only followed by more.
constexpr std::array kMigrations = {
    R"sql(
CREATE FUNCTION kel_now_ms() RETURNS bigint LANGUAGE sql VOLATILE
  AS $$ SELECT (extract(epoch FROM clock_timestamp()) * 1000)::bigint $$;

CREATE TABLE kel_jobs (
  id text PRIMARY KEY,
  place bigint GENERATED ALWAYS AS IDENTITY,  -- the queue's order; kept when the job comes back
  owner bytea NOT NULL,
  status text NOT NULL CHECK (status IN ('queued', 'running', 'finished', 'failed')),
  created_ms bigint NOT NULL,
  ended_ms bigint NOT NULL DEFAULT 0,
  lease text,
  lease_expires timestamptz,
  attempts integer NOT NULL DEFAULT 0,
  text text NOT NULL DEFAULT '',
  words jsonb NOT NULL DEFAULT '[]',
  error text NOT NULL DEFAULT ''
);
CREATE INDEX kel_jobs_queue ON kel_jobs (place) WHERE status = 'queued';
CREATE INDEX kel_jobs_leases ON kel_jobs (lease_expires) WHERE status = 'running';
CREATE INDEX kel_jobs_ended ON kel_jobs (ended_ms) WHERE status IN ('finished', 'failed');

CREATE TABLE kel_audio (
  job_id text NOT NULL REFERENCES kel_jobs (id) ON DELETE CASCADE,
  seq integer NOT NULL,
  chunk bytea NOT NULL,
  PRIMARY KEY (job_id, seq)
);
-- Audio does not compress: store it as it is rather than try.
ALTER TABLE kel_audio ALTER COLUMN chunk SET STORAGE EXTERNAL;
)sql",
    // Words as every store keeps them (job_policy.h): objects, where the first version wrote
    // [word, start, end] arrays.
    R"sql(
UPDATE kel_jobs SET words = (
  SELECT coalesce(jsonb_agg(jsonb_build_object('word', w->0, 'start', w->1, 'end', w->2)
                            ORDER BY n), '[]'::jsonb)
  FROM jsonb_array_elements(words) WITH ORDINALITY AS e(w, n))
WHERE jsonb_typeof(words->0) = 'array';
)sql",
    // Audio is kept only while its job has not ended.
    R"sql(
DELETE FROM kel_audio a USING kel_jobs j
WHERE a.job_id = j.id AND j.status IN ('finished', 'failed');
)sql",
    // The length of the audio decoded, in seconds; 0 for jobs ended before it was kept.
    R"sql(
ALTER TABLE kel_jobs ADD COLUMN IF NOT EXISTS duration double precision NOT NULL DEFAULT 0;
)sql",
};

// The statements, prepared once on each connection that uses them.
struct Statement {
  const char* name;
  const char* sql;
};

constexpr Statement kInsertJob{
    "insert_job",
    "INSERT INTO kel_jobs (id, owner, status, created_ms) VALUES ($1, $2, 'queued', kel_now_ms())"};
constexpr Statement kAdoptJob{
    "adopt_job",
    "INSERT INTO kel_jobs (id, owner, status, created_ms, ended_ms, text, words, error) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7::jsonb, $8) ON CONFLICT (id) DO NOTHING RETURNING id"};
constexpr Statement kInsertChunk{"insert_chunk",
                                 "INSERT INTO kel_audio (job_id, seq, chunk) VALUES ($1, $2, $3)"};
constexpr Statement kNotifyQueued{"notify_queued", "SELECT pg_notify('kel_job_queued', '')"};
constexpr Statement kNotifyEnded{"notify_ended", "SELECT pg_notify('kel_job_ended', $1)"};
constexpr Statement kFindJob{
    "find_job",
    "SELECT encode(owner, 'hex'), status, created_ms, ended_ms, text, words, error, duration "
    "FROM kel_jobs WHERE id = $1"};
constexpr Statement kJobExists{"job_exists", "SELECT 1 FROM kel_jobs WHERE id = $1"};
constexpr Statement kRemoveJob{"remove_job",
                               "WITH gone AS (DELETE FROM kel_jobs WHERE id = $1 AND owner = $2 "
                               "RETURNING id) SELECT pg_notify('kel_job_ended', id) FROM gone"};
// Takes the oldest queued job and hands back its audio in the same statement: one transaction,
// and the rows of audio stream out one by one.
constexpr Statement kClaimJob{
    "claim_job",
    "WITH next AS (SELECT id FROM kel_jobs WHERE status = 'queued' ORDER BY place "
    "LIMIT 1 FOR UPDATE SKIP LOCKED), "
    "claimed AS (UPDATE kel_jobs j SET status = 'running', lease = $1, "
    "lease_expires = clock_timestamp() + $2::double precision * interval '1 millisecond', "
    "attempts = j.attempts + 1 FROM next WHERE j.id = next.id RETURNING j.id) "
    "SELECT claimed.id, a.seq, a.chunk FROM claimed LEFT JOIN kel_audio a ON a.job_id = "
    "claimed.id"};
constexpr Statement kRenewLease{"renew_lease",
                                "UPDATE kel_jobs SET lease_expires = clock_timestamp() + "
                                "$3::double precision * interval '1 millisecond' "
                                "WHERE id = $1 AND lease = $2 AND status = 'running'"};
// The lease stays in the row of an ended job: it tells which worker's write made it end.
constexpr Statement kEndJob{
    "end_job",
    "WITH done AS (UPDATE kel_jobs SET status = $3, text = $4, words = $5::jsonb, error = $6, "
    "duration = $7::float8, ended_ms = kel_now_ms(), lease_expires = NULL "
    "WHERE id = $1 AND lease = $2 AND status = 'running' RETURNING id), "
    "audio AS (DELETE FROM kel_audio a USING done WHERE a.job_id = done.id) "
    "SELECT id FROM done"};
constexpr Statement kJobLease{"job_lease", "SELECT status, lease FROM kel_jobs WHERE id = $1"};
constexpr Statement kReleaseJob{
    "release_job",
    "WITH back AS (UPDATE kel_jobs SET status = 'queued', lease = NULL, lease_expires = NULL, "
    "attempts = greatest(attempts - 1, 0) WHERE id = $1 AND lease = $2 AND status = 'running' "
    "RETURNING id) SELECT pg_notify('kel_job_queued', '') FROM back"};
// Jobs whose lease ran out go back to the queue, or fail once too many workers vanished on them.
constexpr Statement kRequeueExpired{
    "requeue_expired",
    "WITH lapsed AS (UPDATE kel_jobs SET "
    "status = CASE WHEN attempts >= $1 THEN 'failed' ELSE 'queued' END, "
    "error = CASE WHEN attempts >= $1 THEN $2 ELSE error END, "
    "ended_ms = CASE WHEN attempts >= $1 THEN kel_now_ms() ELSE ended_ms END, "
    "lease = CASE WHEN attempts >= $1 THEN lease END, lease_expires = NULL "
    "WHERE status = 'running' AND lease_expires < clock_timestamp() RETURNING id, status), "
    "audio AS (DELETE FROM kel_audio a USING lapsed WHERE a.job_id = lapsed.id "
    "AND lapsed.status = 'failed') "
    "SELECT pg_notify(CASE status WHEN 'queued' THEN 'kel_job_queued' ELSE 'kel_job_ended' END, "
    "CASE status WHEN 'queued' THEN '' ELSE id END) FROM lapsed"};
constexpr Statement kExpireJobs{
    "expire_jobs",
    "WITH gone AS (DELETE FROM kel_jobs WHERE status IN ('finished', 'failed') "
    "AND ended_ms < kel_now_ms() - $1 RETURNING 1) SELECT count(*) FROM gone"};
constexpr Statement kCountJobs{"count_jobs",
                               "SELECT status, count(*) FROM kel_jobs GROUP BY status"};
constexpr Statement kEndedSince{
    "ended_since",
    "SELECT id FROM kel_jobs WHERE status IN ('finished', 'failed') AND ended_ms >= $1"};
constexpr Statement kPing{"ping", "SELECT kel_now_ms()"};

struct ResultFree {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;
struct ConnectionFree {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
using ConnectionHandle = std::unique_ptr<PGconn, ConnectionFree>;

std::string trimmed(const char* text) {
  std::string out = text ? text : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Seconds as a parameter's text, exact: the same double comes back.
std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", seconds);
  return text;
}

std::int64_t milliseconds(std::chrono::milliseconds duration) {
  return static_cast<std::int64_t>(duration.count());
}

// An integer column in binary form.
std::uint32_t bigEndian32(const char* bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

// What one statement came to.
struct Reply {
  Result result;
  bool ok = false;
  // The database is away, restarting or short of something: the same call may succeed later.
  bool transient = false;
  std::string problem;

  int rows() const { return ok ? PQntuples(result.get()) : 0; }
  std::string text(int row, int column) const { return PQgetvalue(result.get(), row, column); }
};

bool transientState(const char* state) {
  if (!state) return true;  // the failure happened on this side: no answer came
  const std::string_view code(state);
  // connection exceptions, shutdowns, lack of resources, serialisation and deadlock aborts
  return code.starts_with("08") || code.starts_with("57P") || code.starts_with("53") ||
         code == "40001" || code == "40P01";
}

Reply judge(PGconn* connection, Result result) {
  Reply outcome;
  const auto status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  outcome.ok =
      status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_SINGLE_TUPLE;
  if (!outcome.ok) {
    outcome.problem = trimmed(result ? PQresultErrorMessage(result.get()) : nullptr);
    if (outcome.problem.empty()) outcome.problem = trimmed(PQerrorMessage(connection));
    outcome.transient =
        PQstatus(connection) != CONNECTION_OK ||
        transientState(result ? PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) : nullptr);
  }
  outcome.result = std::move(result);
  return outcome;
}

// A statement's parameter: text, or bytes sent as they are.
struct Param {
  std::string_view value;
  bool binary = false;
};

// One connection and the statements prepared on it.
struct Connection {
  ConnectionHandle handle;
  std::vector<const char*> prepared;

  PGconn* get() const { return handle.get(); }

  bool prepare(const Statement& statement, int count, Reply& failure) {
    if (std::find(prepared.begin(), prepared.end(), statement.name) != prepared.end()) return true;
    failure = judge(get(), Result(PQprepare(get(), statement.name, statement.sql, count, nullptr)));
    if (!failure.ok) return false;
    prepared.push_back(statement.name);
    return true;
  }

  // Sends the statement; with singleRows its rows come back one by one from next(), in the
  // binary form of each column's type.
  bool send(const Statement& statement, std::initializer_list<Param> params, bool singleRows,
            Reply& failure) {
    const int count = static_cast<int>(params.size());
    if (!prepare(statement, count, failure)) return false;
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    for (const auto& param : params) {
      values.push_back(param.value.data());
      lengths.push_back(static_cast<int>(param.value.size()));
      formats.push_back(param.binary ? 1 : 0);
    }
    // Text parameters must end in a NUL: they are views of strings, which do.
    if (!PQsendQueryPrepared(get(), statement.name, count, values.data(), lengths.data(),
                             formats.data(), singleRows ? 1 : 0) ||
        (singleRows && !PQsetSingleRowMode(get()))) {
      failure = judge(get(), nullptr);
      return false;
    }
    return true;
  }

  Reply next() { return judge(get(), Result(PQgetResult(get()))); }

  // Reads what is left of a statement's answer, so the connection is ready for the next one.
  void drain() {
    while (PGresult* rest = PQgetResult(get())) PQclear(rest);
  }

  Reply run(const Statement& statement, std::initializer_list<Param> params = {}) {
    Reply outcome;
    if (!send(statement, params, false, outcome)) return outcome;
    Result last;
    while (PGresult* result = PQgetResult(get())) last.reset(result);
    return judge(get(), std::move(last));
  }

  Reply plain(const char* sql) { return judge(get(), Result(PQexec(get(), sql))); }
};

ConnectionHandle connectTo(const std::string& url, std::string& problem) {
  // Defaults first: whatever the URL names overrides them. A dead peer is noticed by keepalives
  // and the TCP user time-out rather than never.
  const char* keys[] = {"connect_timeout",
                        "keepalives_idle",
                        "keepalives_interval",
                        "keepalives_count",
                        "tcp_user_timeout",
                        "application_name",
                        "dbname",
                        nullptr};
  const char* values[] = {"5", "10", "5", "3", "20000", "kel-speech-service", url.c_str(), nullptr};
  ConnectionHandle connection(PQconnectdbParams(keys, values, 1));
  if (!connection) {
    problem = "out of memory";
  } else if (PQstatus(connection.get()) != CONNECTION_OK) {
    problem = trimmed(PQerrorMessage(connection.get()));
    connection.reset();
  } else {
    // The server's notices (such as "already exists, skipping") are not this service's log.
    PQsetNoticeProcessor(
        connection.get(), [](void*, const char*) {}, nullptr);
  }
  return connection;
}

// A bounded set of connections, made when first needed and lent to one caller at a time.
class ConnectionPool {
 public:
  ConnectionPool(std::string url, unsigned size)
      : url_(std::move(url)), size_(std::max(size, 1u)) {}

  class Lent {
   public:
    Lent(ConnectionPool* pool, std::unique_ptr<Connection> connection)
        : pool_(pool), connection_(std::move(connection)) {}
    Lent(Lent&& other) noexcept = default;
    Lent& operator=(Lent&&) = delete;
    ~Lent() {
      if (pool_ && connection_) pool_->giveBack(std::move(connection_));
    }
    Connection* operator->() const { return connection_.get(); }
    Connection& operator*() const { return *connection_; }

   private:
    ConnectionPool* pool_;
    std::unique_ptr<Connection> connection_;
  };

  // A connection, or nothing with the reason (always transient: the database may come back).
  std::optional<Lent> take(std::string& problem) {
    std::unique_lock lock(mutex_);
    const auto deadline = Clock::now() + kPoolWait;
    for (;;) {
      while (!idle_.empty()) {
        auto connection = std::move(idle_.back());
        idle_.pop_back();
        if (stillConnected(*connection)) return Lent(this, std::move(connection));
        --open_;
      }
      if (Clock::now() < failedAt_ + kRetryConnectAfter) {
        problem = failure_;
        return std::nullopt;
      }
      if (open_ < size_) break;
      if (Clock::now() >= deadline) {
        problem = "all " + std::to_string(size_) + " database connections are busy";
        return std::nullopt;
      }
      freed_.wait_until(lock, deadline);
    }
    ++open_;
    lock.unlock();
    std::string failure;
    ConnectionHandle handle = connectTo(url_, failure);
    lock.lock();
    if (!handle) {
      --open_;
      failedAt_ = Clock::now();
      failure_ = "the database cannot be reached: " + failure;
      problem = failure_;
      freed_.notify_one();
      return std::nullopt;
    }
    failedAt_ = {};
    auto connection = std::make_unique<Connection>();
    connection->handle = std::move(handle);
    return Lent(this, std::move(connection));
  }

 private:
  // An idle connection whose server went away has its farewell (or the end of the stream)
  // waiting to be read; such a connection is dropped rather than lent.
  static bool stillConnected(Connection& connection) {
    pollfd ready{PQsocket(connection.get()), POLLIN, 0};
    if (ready.fd < 0) return false;
    if (::poll(&ready, 1, 0) > 0) PQconsumeInput(connection.get());
    return PQstatus(connection.get()) == CONNECTION_OK;
  }

  void giveBack(std::unique_ptr<Connection> connection) {
    const bool reusable = PQstatus(connection->get()) == CONNECTION_OK &&
                          PQtransactionStatus(connection->get()) == PQTRANS_IDLE;
    std::lock_guard lock(mutex_);
    if (reusable) {
      idle_.push_back(std::move(connection));
    } else {
      --open_;
    }
    freed_.notify_one();
  }

  const std::string url_;
  const unsigned size_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Connection>> idle_;
  unsigned open_ = 0;
  Clock::time_point failedAt_{};
  std::string failure_;
};

class PostgresStore final : public JobStore {
 public:
  PostgresStore(std::string url, fs::path spool, PostgresTuning tuning)
      : url_(std::move(url)),
        spool_(std::move(spool)),
        tuning_(tuning),
        pool_(url_, tuning.maxConnections) {}

  ~PostgresStore() override {
    if (listener_.joinable()) {
      stopping_ = true;
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto written = ::write(wakeFd_.get(), &one, sizeof one);
      listener_.join();
    }
    // Jobs still held go back to the queue now rather than when their leases run out.
    std::map<std::string, Held> held;
    {
      std::lock_guard lock(leasesMutex_);
      held.swap(leases_);
    }
    for (const auto& [lease, job] : held) release(ClaimedJob{job.id, job.audio, lease});
    if (lock_.valid()) {
      std::error_code ignored;
      fs::remove_all(spool_ / "incoming", ignored);
      fs::remove_all(spool_ / "claimed", ignored);
    }
  }

  Outcome<> open() override {
    if (auto spool = openSpool(); !spool) return spool;
    std::string problem;
    auto connection = pool_.take(problem);
    if (!connection) return Problem::passing("the database cannot be reached", problem);
    if (!migrate(**connection, problem)) return Problem::lasting(problem);
    // Jobs that end before the listener is up are announced when it is.
    const Reply now = (*connection)->run(kPing);
    if (!now.ok || now.rows() != 1) {
      return Problem::passing("the database does not answer", now.problem);
    }
    const std::int64_t openedAtMs = std::stoll(now.text(0, 0));
    wakeFd_ = FileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wakeFd_.valid()) return Problem::lasting("eventfd", std::strerror(errno));
    listener_ = std::thread([this, openedAtMs] {
      // A listener that throws listens again, on a new connection, after a moment.
      while (!ranWhole("listening for the store's notifications", [&] { listen(openedAtMs); })) {
        if (!pause(-1, 1s)) return;
      }
    });
    return {};
  }

  Outcome<> health() override {
    std::string reason;
    auto connection = pool_.take(reason);
    if (!connection) return Problem::passing("the database cannot be reached", reason);
    const Reply ping = (*connection)->run(kPing);
    if (!ping.ok) return Problem::passing("the database does not answer", ping.problem);
    return {};
  }

  fs::path incomingPath() override { return spool_ / "incoming" / (randomName() + ".part"); }

  Outcome<std::string> create(const fs::path& upload, const KeyDigest& owner,
                              const std::function<void(const std::string&)>& stored) override {
    std::string id = newJobId();
    announcements_.storing(id);
    auto kept = store(upload, owner, id);
    std::error_code ignored;
    fs::remove(upload, ignored);
    if (kept && stored) stored(id);
    announcements_.announced(id);
    if (!kept) return kept.problem();
    return id;
  }

  StoreResult find(const std::string& id, const KeyDigest& owner, JobRecord& job) override {
    if (!isJobId(id)) return StoreResult::NotFound;
    std::string problem;
    auto connection = pool_.take(problem);
    if (!connection) return StoreResult::Unavailable;
    const Reply found = (*connection)->run(kFindJob, {{id}});
    if (!found.ok) return found.transient ? StoreResult::Unavailable : StoreResult::NotFound;
    if (found.rows() != 1) return StoreResult::NotFound;
    const auto storedOwner = digestFromHex(found.text(0, 0));
    if (!storedOwner || !sameDigest(*storedOwner, owner)) return StoreResult::NotFound;
    const auto status = statusFromName(found.text(0, 1));
    if (!status) return StoreResult::NotFound;
    JobRecord record;
    record.id = id;
    record.owner = *storedOwner;
    record.status = *status;
    record.createdMs = std::stoll(found.text(0, 2));
    record.endedMs = std::stoll(found.text(0, 3));
    record.transcript.text = found.text(0, 4);
    auto words = wordsFromJson(nlohmann::json::parse(found.text(0, 5), nullptr, false));
    if (!words) return StoreResult::NotFound;
    record.transcript.words = std::move(*words);
    record.error = found.text(0, 6);
    record.transcript.duration = std::strtod(found.text(0, 7).c_str(), nullptr);
    job = std::move(record);
    return StoreResult::Done;
  }

  StoreResult remove(const std::string& id, const KeyDigest& owner) override {
    if (!isJobId(id)) return StoreResult::NotFound;
    std::string problem;
    auto connection = pool_.take(problem);
    if (!connection) return StoreResult::Unavailable;
    const std::string_view ownerBytes(reinterpret_cast<const char*>(owner.data()), owner.size());
    const Reply gone = (*connection)->run(kRemoveJob, {{id}, {ownerBytes, true}});
    if (!gone.ok) return gone.transient ? StoreResult::Unavailable : StoreResult::NotFound;
    return gone.rows() == 1 ? StoreResult::Done : StoreResult::NotFound;
  }

  void onJobEnded(std::function<void(const std::string& id)> listener) override {
    ended_ = std::move(listener);
  }

  // Every process that queues a job or puts one back notifies kel_job_queued: while the listener
  // hears them, a claim that was told of nothing has nothing to take but lapsed leases.
  std::optional<ClaimedJob> claim(std::chrono::milliseconds leaseFor) override {
    const bool waiting = work_.claiming() || !listening_;
    const bool lapseCheck = requeueDue();
    if (!waiting && !lapseCheck) return std::nullopt;
    std::string problem;
    auto connection = pool_.take(problem);
    if (!connection) return std::nullopt;
    ++claimsMade_;
    if (lapseCheck) requeueLapsed(**connection);

    ClaimedJob job;
    job.lease = leaseName();
    const std::string leaseMs = std::to_string(milliseconds(leaseFor));
    Reply outcome;
    if (!(*connection)->send(kClaimJob, {{job.lease}, {leaseMs}}, true, outcome)) {
      return std::nullopt;
    }
    FileDescriptor audio;
    bool written = true;
    for (;;) {
      outcome = (*connection)->next();
      if (!outcome.ok || PQresultStatus(outcome.result.get()) != PGRES_SINGLE_TUPLE) break;
      if (job.id.empty()) {
        job.id.assign(PQgetvalue(outcome.result.get(), 0, 0),
                      static_cast<std::size_t>(PQgetlength(outcome.result.get(), 0, 0)));
        job.audio = spool_ / "claimed" / (job.id + "." + job.lease + ".wav");
        audio = FileDescriptor(
            ::open(job.audio.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        written = audio.valid();
      }
      if (written && !PQgetisnull(outcome.result.get(), 0, 2)) {
        // Chunks may arrive in any order; each one knows its place.
        const auto length = static_cast<std::size_t>(PQgetlength(outcome.result.get(), 0, 2));
        const auto at = static_cast<off_t>(bigEndian32(PQgetvalue(outcome.result.get(), 0, 1))) *
                        static_cast<off_t>(kChunkBytes);
        written = writeAt(audio.get(), PQgetvalue(outcome.result.get(), 0, 2), length, at);
      }
    }
    (*connection)->drain();
    if (outcome.ok) work_.claimed(!job.id.empty());
    if (job.id.empty()) return std::nullopt;
    if (!outcome.ok || !written) {
      // The audio did not arrive whole: give the job back for another try.
      release(job);
      return std::nullopt;
    }
    remember(job, leaseFor);
    announcements_.waitFor(job.id);
    return job;
  }

  void waitForWork(std::chrono::milliseconds timeout) override {
    // Without the listener no notice comes: look again soon.
    if (!listening_) timeout = std::min<std::chrono::milliseconds>(timeout, 1s);
    work_.wait(timeout);
  }

  void wakeAll() override { work_.wakeAll(); }
  std::uint64_t claimsMade() const override { return claimsMade_; }

  bool exists(const std::string& id) override {
    std::string problem;
    auto connection = pool_.take(problem);
    if (!connection) return true;
    const Reply found = (*connection)->run(kJobExists, {{id}});
    return !found.ok || found.rows() == 1;
  }

  bool renew(const ClaimedJob& job, std::chrono::milliseconds leaseFor) override {
    std::string problem;
    auto connection = pool_.take(problem);
    // While the database is away nobody can take the lease either: keep decoding, and let the
    // write at the end tell whether it still counts.
    if (!connection) return true;
    const std::string leaseMs = std::to_string(milliseconds(leaseFor));
    const Reply renewed = (*connection)->run(kRenewLease, {{job.id}, {job.lease}, {leaseMs}});
    if (!renewed.ok) return renewed.transient;
    if (std::string_view(PQcmdTuples(renewed.result.get())) != "1") {
      forget(job);  // the worker drops the job: its copy of the audio goes now
      return false;
    }
    remember(job, leaseFor);
    return true;
  }

  bool finish(const ClaimedJob& job, const Transcript& transcript) override {
    return end(job, JobStatus::Finished, transcript, {});
  }

  bool fail(const ClaimedJob& job, const std::string& error) override {
    return end(job, JobStatus::Failed, {}, error);
  }

  void release(const ClaimedJob& job) override {
    forget(job);
    std::string problem;
    if (auto connection = pool_.take(problem)) {
      (*connection)->run(kReleaseJob, {{job.id}, {job.lease}});
    }
    // When the database cannot be told, the lease runs out and the job is queued again anyway.
  }

  std::size_t expire(std::chrono::milliseconds keep) override {
    std::string problem;
    auto connection = pool_.take(problem);
    if (!connection) return 0;
    requeueLapsed(**connection);
    const std::string keepMs = std::to_string(milliseconds(keep));
    const Reply gone = (*connection)->run(kExpireJobs, {{keepMs}});
    return gone.rows() == 1 ? std::stoull(gone.text(0, 0)) : 0;
  }

  JobCounts counts() override {
    JobCounts counts;
    std::string problem;
    auto connection = pool_.take(problem);
    if (!connection) return counts;
    const Reply counted = (*connection)->run(kCountJobs);
    for (int row = 0; row < counted.rows(); ++row) {
      const auto number = std::stoull(counted.text(row, 1));
      counts.of(statusFromName(counted.text(row, 0)).value_or(JobStatus::Failed)) = number;
    }
    return counts;
  }

 private:
  Outcome<> openSpool() {
    std::error_code error;
    for (const auto* folder : {"", "incoming", "claimed"}) {
      const fs::path path = spool_ / folder;
      fs::create_directories(path, error);
      if (!error) fs::permissions(path, fs::perms::owner_all, error);
      if (error) {
        return Problem::lasting("the spool folder cannot be made",
                                path.string() + ": " + error.message());
      }
    }
    // One process a spool folder: what is left in it belongs to nobody else and can go.
    auto locked = lockFolder(spool_, "the spool folder");
    if (!locked) return locked.problem();
    lock_ = std::move(*locked);
    for (const auto* folder : {"incoming", "claimed"}) {
      for (const auto& entry : fs::directory_iterator(spool_ / folder, error)) {
        fs::remove_all(entry.path(), error);
      }
    }
    return {};
  }

  // Applies the migrations this database has not seen, in one transaction under an advisory lock:
  // nodes that start together take turns, and the second finds the work done.
  static bool migrate(Connection& connection, std::string& problem) {
    const auto failed = [&](const Reply& outcome) {
      problem = "the database schema cannot be brought up to date: " + outcome.problem;
      connection.plain("ROLLBACK");
      return false;
    };
    const std::string lock = "SELECT pg_advisory_xact_lock(" + std::to_string(kMigrationLock) + ")";
    for (const char* step : {"BEGIN", lock.c_str(),
                             "CREATE TABLE IF NOT EXISTS kel_schema (version integer PRIMARY KEY, "
                             "applied timestamptz NOT NULL DEFAULT now())"}) {
      if (auto outcome = connection.plain(step); !outcome.ok) return failed(outcome);
    }
    const Reply version = connection.plain("SELECT coalesce(max(version), 0) FROM kel_schema");
    if (!version.ok) return failed(version);
    const int applied = std::stoi(version.text(0, 0));
    if (applied > static_cast<int>(kMigrations.size())) {
      problem = "the database schema is at version " + std::to_string(applied) +
                ", newer than this service knows (" + std::to_string(kMigrations.size()) + ")";
      connection.plain("ROLLBACK");
      return false;
    }
    for (int step = applied; step < static_cast<int>(kMigrations.size()); ++step) {
      if (auto outcome = connection.plain(kMigrations[static_cast<std::size_t>(step)]);
          !outcome.ok) {
        return failed(outcome);
      }
      const std::string record =
          "INSERT INTO kel_schema (version) VALUES (" + std::to_string(step + 1) + ")";
      if (auto outcome = connection.plain(record.c_str()); !outcome.ok) return failed(outcome);
    }
    if (auto outcome = connection.plain("COMMIT"); !outcome.ok) return failed(outcome);
    return true;
  }

  // Streams the upload into the database with its job row, one chunk at a time.
  Outcome<> store(const fs::path& upload, const KeyDigest& owner, const std::string& id) {
    const FileDescriptor file(::open(upload.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
      return Problem::lasting("the upload cannot be read", std::strerror(errno));
    }
    std::string problem;
    auto connection = pool_.take(problem);
    if (!connection) return Problem::passing("the database cannot be reached", problem);
    const auto failed = [&](const Reply& outcome) { return rolledBack(**connection, outcome); };
    if (auto begun = (*connection)->plain("BEGIN"); !begun.ok) return failed(begun);
    const std::string_view ownerBytes(reinterpret_cast<const char*>(owner.data()), owner.size());
    if (auto inserted = (*connection)->run(kInsertJob, {{id}, {ownerBytes, true}}); !inserted.ok) {
      return failed(inserted);
    }
    if (auto written = writeAudio(**connection, file.get(), id); !written) return written;
    if (auto committed = (*connection)->plain("COMMIT"); !committed.ok) return failed(committed);
    (*connection)->run(kNotifyQueued);
    return {};
  }

  // A statement of the transaction on connection failed: the transaction is rolled back, and
  // the problem says whether trying again may pass.
  static Problem rolledBack(Connection& connection, const Reply& outcome) {
    connection.drain();
    connection.plain("ROLLBACK");
    return Problem{outcome.transient ? "the database is unavailable" : "the database refused it",
                   outcome.transient, outcome.problem};
  }

  // The audio of job id, read from file, in chunks within the transaction begun on connection.
  static Outcome<> writeAudio(Connection& connection, int file, const std::string& id) {
    std::vector<char> chunk(kChunkBytes);
    for (int seq = 0;; ++seq) {
      std::size_t filled = 0;
      while (filled < chunk.size()) {
        const ssize_t n = ::read(file, chunk.data() + filled, chunk.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          const int why = errno;
          connection.plain("ROLLBACK");
          return Problem::lasting("the upload cannot be read", std::strerror(why));
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
      }
      if (filled == 0) break;
      const std::string seqText = std::to_string(seq);
      const Reply inserted = connection.run(
          kInsertChunk, {{id}, {seqText}, {std::string_view(chunk.data(), filled), true}});
      if (!inserted.ok) return rolledBack(connection, inserted);
      if (filled < chunk.size()) break;
    }
    return {};
  }

  Outcome<bool> adopt(const JobRecord& job, const fs::path& audio) override {
    if (!isJobId(job.id)) return Problem::lasting("'" + job.id.substr(0, 40) + "' is not a job id");
    const bool ended = hasEnded(job.status);
    FileDescriptor file;
    if (!ended) {
      file = FileDescriptor(::open(audio.c_str(), O_RDONLY | O_CLOEXEC));
      if (!file.valid()) {
        return Problem::lasting("the audio " + audio.string() + " cannot be read",
                                std::strerror(errno));
      }
    }
    std::string problem;
    auto connection = pool_.take(problem);
    if (!connection) return Problem::passing("the database cannot be reached", problem);
    const auto failed = [&](const Reply& outcome) { return rolledBack(**connection, outcome); };
    if (auto begun = (*connection)->plain("BEGIN"); !begun.ok) return failed(begun);
    const std::string_view owner(reinterpret_cast<const char*>(job.owner.data()), job.owner.size());
    const std::string created = std::to_string(job.createdMs);
    const std::string endedMs = std::to_string(ended ? job.endedMs : 0);
    const std::string words = jsonText(wordsToJson(job.transcript.words));
    const Reply inserted = (*connection)
                               ->run(kAdoptJob, {{job.id},
                                                 {owner, true},
                                                 {ended ? statusName(job.status) : "queued"},
                                                 {created},
                                                 {endedMs},
                                                 {job.transcript.text},
                                                 {words},
                                                 {job.error}});
    if (!inserted.ok) return failed(inserted);
    if (inserted.rows() == 0) {
      (*connection)->plain("ROLLBACK");
      return false;
    }
    if (!ended) {
      if (auto written = writeAudio(**connection, file.get(), job.id); !written) {
        return written.problem();
      }
    }
    if (auto committed = (*connection)->plain("COMMIT"); !committed.ok) return failed(committed);
    if (!ended) (*connection)->run(kNotifyQueued);
    return true;
  }

  static bool writeAt(int fd, const char* data, std::size_t length, off_t at) {
    while (length > 0) {
      const ssize_t n = ::pwrite(fd, data, length, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      length -= static_cast<std::size_t>(n);
      at += n;
    }
    return true;
  }

  // Ends the job, then announces the end.
  bool end(const ClaimedJob& job, JobStatus status, const Transcript& transcript,
           const std::string& error) {
    if (!writeEnd(job, status, transcript, error)) return false;
    std::string problem;
    if (auto connection = pool_.take(problem)) (*connection)->run(kNotifyEnded, {{job.id}});
    return true;
  }

  // Writes the job's end and its state in one statement, only while the lease holds. While the
  // database is away it tries again until the lease would have run out; a write whose answer was
  // lost is recognised by the lease left in the ended row.
  bool writeEnd(const ClaimedJob& job, JobStatus status, const Transcript& transcript,
                const std::string& error) {
    const auto deadline = forget(job);
    const std::string words = jsonText(wordsToJson(transcript.words));
    bool unsure = false;
    for (auto pause = 100ms;; pause = std::min<std::chrono::milliseconds>(pause * 2, 1s)) {
      std::string problem;
      if (auto connection = pool_.take(problem)) {
        if (unsure) {
          const Reply lease = (*connection)->run(kJobLease, {{job.id}});
          if (lease.ok) {
            if (lease.rows() != 1) return false;
            const auto state = statusFromName(lease.text(0, 0));
            if (state == JobStatus::Running || state == JobStatus::Queued) {
              unsure = false;  // not written: write it now, if the lease still holds
            } else {
              return !PQgetisnull(lease.result.get(), 0, 1) && lease.text(0, 1) == job.lease;
            }
          }
        }
        if (!unsure) {
          const Reply ended = (*connection)
                                  ->run(kEndJob, {{job.id},
                                                  {job.lease},
                                                  {statusName(status)},
                                                  {transcript.text},
                                                  {words},
                                                  {error},
                                                  {secondsText(transcript.duration)}});
          if (ended.ok) return ended.rows() == 1;
          if (!ended.transient) return false;
          unsure = true;
        }
      }
      if (Clock::now() + pause >= deadline) return false;
      std::this_thread::sleep_for(pause);
    }
  }

  // The leases this process holds, with the local end of each; forget frees the claimed audio
  // and tells when the lease would have ended.
  void remember(const ClaimedJob& job, std::chrono::milliseconds leaseFor) {
    std::lock_guard lock(leasesMutex_);
    leases_[job.lease] = Held{job.id, job.audio, Clock::now() + leaseFor};
  }

  Clock::time_point forget(const ClaimedJob& job) {
    std::error_code ignored;
    fs::remove(job.audio, ignored);
    std::lock_guard lock(leasesMutex_);
    const auto found = leases_.find(job.lease);
    if (found == leases_.end()) return Clock::now();
    const auto deadline = found->second.until;
    leases_.erase(found);
    return deadline;
  }

  // Whether this claim looks for lapsed leases (and the next ones within requeueEvery not).
  bool requeueDue() {
    std::lock_guard lock(requeueMutex_);
    if (Clock::now() < lastRequeue_ + tuning_.requeueEvery) return false;
    lastRequeue_ = Clock::now();
    return true;
  }

  void requeueLapsed(Connection& connection) {
    const std::string attempts = std::to_string(kMaxAttempts);
    connection.run(kRequeueExpired, {{attempts}, {abandonedReason()}});
  }

  void noteWork() { work_.notify(); }

  void announceEnd(const std::string& id) {
    if (ended_) ended_(id);
  }

  // Waits for the wake-up pipe or the listener connection for up to timeout; false on wake-up.
  bool pause(int fd, std::chrono::milliseconds timeout) {
    pollfd ready[2] = {{wakeFd_.get(), POLLIN, 0}, {fd, POLLIN, 0}};
    ::poll(ready, fd >= 0 ? 2 : 1, static_cast<int>(timeout.count()));
    return !stopping_;
  }

  // The listener thread: one connection of its own that LISTENs on both channels. When it is
  // lost it comes back, and the jobs that ended meanwhile are announced then.
  void listen(std::int64_t openedAtMs) {
    // Database time, roughly, from which ends may not have been heard.
    std::int64_t lostAtMs = openedAtMs;
    bool reconnected = false;
    auto backoff = 100ms;
    while (!stopping_) {
      std::string problem;
      ConnectionHandle handle = connectTo(url_, problem);
      Connection connection;
      connection.handle = std::move(handle);
      Reply now;
      if (connection.get()) {
        connection.plain("LISTEN kel_job_queued");
        connection.plain("LISTEN kel_job_ended");
        now = connection.run(kPing);
      }
      if (!now.ok || now.rows() != 1) {
        if (!pause(-1, backoff)) return;
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, 2s);
        continue;
      }
      backoff = 100ms;
      const auto offsetMs = std::stoll(now.text(0, 0)) - systemMs();
      listening_ = true;
      // Jobs may have been queued while nobody here listened.
      if (reconnected) work_.unknown();
      reconnected = true;
      {
        // Ends may have been announced while no one here listened, or just before: a margin
        // covers transactions that took their end time before they committed.
        const std::string since = std::to_string(lostAtMs - 5000);
        const Reply missed = connection.run(kEndedSince, {{since}});
        for (int row = 0; row < missed.rows(); ++row) announceEnd(missed.text(row, 0));
      }
      while (pause(PQsocket(connection.get()), 1s)) {
        if (!PQconsumeInput(connection.get())) break;
        while (PGnotify* notice = PQnotifies(connection.get())) {
          const std::string channel = notice->relname;
          const std::string payload = notice->extra;
          PQfreemem(notice);
          if (channel == "kel_job_queued") {
            noteWork();
          } else {
            announceEnd(payload);
          }
        }
      }
      listening_ = false;
      lostAtMs = systemMs() + offsetMs;
    }
  }

  static std::int64_t systemMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  const std::string url_;
  const fs::path spool_;
  const PostgresTuning tuning_;
  ConnectionPool pool_;
  FileDescriptor lock_;
  FileDescriptor wakeFd_;
  std::function<void(const std::string&)> ended_;
  std::thread listener_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> listening_{false};

  WorkNotices work_;
  std::atomic<std::uint64_t> claimsMade_{0};

  struct Held {
    std::string id;
    fs::path audio;
    Clock::time_point until;
  };
  std::mutex leasesMutex_;
  std::map<std::string, Held> leases_;

  Announcements announcements_;

  std::mutex requeueMutex_;
  Clock::time_point lastRequeue_{};
};

}  // namespace

std::unique_ptr<JobStore> makePostgresStore(std::string url, fs::path spool,
                                            PostgresTuning tuning) {
  return std::make_unique<PostgresStore>(std::move(url), std::move(spool), tuning);
}

}  // namespace kel::service

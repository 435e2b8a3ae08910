/*
 * Sets up and runs a private PostgreSQL server as a child process. The constructor finds the
 * binaries, runs initdb to its end, then start() forks the server and waitUntilReady() polls it
 * until it takes connections; only then is the first database created. Clients reach it through
 * the Unix socket in home_, which url() and query() give as the host. The shared state is pid_:
 * above zero while a child is held, -1 otherwise, so stop() and start() can alternate on the same
 * data.
 */
#include "service/postgres_server.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libpq-fe.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>

namespace kel::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The connection strings in waitUntilReady() and query() spell this name out themselves, so a
// change here must be made there too.
constexpr const char* kSuperuser = "kel";
constexpr int kPort = 5432;  // the socket is private to this server's folder

// The newest server installed the Debian way, or the one KEL_POSTGRES_BIN names.
fs::path serverBinaries() {
  if (const char* named = std::getenv("KEL_POSTGRES_BIN")) return named;
  fs::path best;
  int bestVersion = -1;
  std::error_code error;
  // With the error code a missing folder gives an empty loop instead of an exception, and the
  // check below reports it.
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", error)) {
    // Compared as numbers, 15 beats 9, which text order would reverse. A name that does not start
    // with a digit counts as 0.
    const int version = std::atoi(entry.path().filename().c_str());
    if (version > bestVersion && fs::exists(entry.path() / "bin" / "initdb")) {
      best = entry.path() / "bin";
      bestVersion = version;
    }
  }
  if (best.empty()) {
    throw std::runtime_error("no PostgreSQL server is installed (Debian package postgresql)");
  }
  return best;
}

// Used while an error message is put together: an unreadable log becomes empty text and does not
// replace the real failure.
std::string readLog(const fs::path& path) {
  try {
    return readFile(path);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

PostgresServer::PostgresServer(PostgresSettings settings)
    : settings_(settings), home_(dir_ / "postgres"), bin_(serverBinaries()) {
  fs::create_directory(home_);
  if (::geteuid() == 0) {
    // The server refuses to run as root: it runs as nobody, in a folder nobody owns.
    const passwd* user = ::getpwnam("nobody");
    if (!user) throw std::runtime_error("there is no user nobody to run PostgreSQL as");
    uid_ = user->pw_uid;
    gid_ = user->pw_gid;
    dropPrivileges_ = true;
    if (::chown(home_.c_str(), uid_, gid_) != 0) {
      throw std::runtime_error("cannot hand " + home_.string() + " to nobody");
    }
  }
  const std::vector<std::string> initdb = {(bin_ / "initdb").string(),
                                           "-D",
                                           (home_ / "data").string(),
                                           "-U",
                                           kSuperuser,
                                           "--auth=trust",
                                           "--encoding=UTF8",
                                           "--locale=C",
                                           "--no-sync"};
  // The pointers lead into the strings of initdb, which must stay alive and unchanged until the
  // fork. Building the list first leaves the child only system calls to make.
  std::vector<char*> argv;
  for (const auto& word : initdb) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  const fs::path log = home_ / "initdb.log";
  const pid_t child = ::fork();
  if (child == 0) {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out >= 0) {
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
    }
    // Groups go first and the user last: after setuid the process no longer has the right to
    // change its groups.
    if (dropPrivileges_ &&
        (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0)) {
      ::_exit(126);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  // The child's own exits, 126 for a failed change of user and 127 for a failed exec, end up here
  // as well.
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    throw std::runtime_error("initdb failed: " + readLog(log));
  }
  start();
  query("postgres", "CREATE DATABASE kel");
}

// The server stops before the members are destroyed, so its folder is still there while it shuts
// down.
PostgresServer::~PostgresServer() {
  stop();
}

std::string PostgresServer::url(const std::string& database) const {
  return "postgresql://" + std::string(kSuperuser) + "@/" + database + "?host=" + home_.string() +
         "&port=" + std::to_string(kPort);
}

// The counter rises before use, so the first name is kel_1, and no name comes twice from one
// object.
std::string PostgresServer::freshDatabase() {
  const std::string name = "kel_" + std::to_string(++databases_);
  query("postgres", "CREATE DATABASE " + name);
  return name;
}

void PostgresServer::start() {
  if (pid_ > 0) return;
  const std::vector<std::string> words = {
      (bin_ / "postgres").string(),
      "-D",
      (home_ / "data").string(),
      "-k",
      home_.string(),
      "-p",
      std::to_string(kPort),
      "-c",
      "listen_addresses=",
      "-c",
      "max_connections=" + std::to_string(settings_.maxConnections),
      "-c",
      std::string("fsync=") + (settings_.durable ? "on" : "off"),
      "-c",
      std::string("synchronous_commit=") + (settings_.durable ? "on" : "off"),
      "-c",
      std::string("full_page_writes=") + (settings_.durable ? "on" : "off"),
      "-c",
      "shared_buffers=" + std::string(settings_.durable ? "256MB" : "32MB"),
      "-c",
      std::string("shared_preload_libraries=") +
          (settings_.statistics ? "pg_stat_statements" : "")};
  std::vector<char*> argv;
  for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  const fs::path log = home_ / "server.log";
  // Taken before the fork, so that the child can tell whether its parent is still the same.
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    // Appends, so the log of an earlier run survives a restart.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out >= 0) {
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
    }
    if (dropPrivileges_ &&
        (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0)) {
      ::_exit(126);
    }
    // Set after the change of user, which clears it: a fast shutdown when the test is gone.
    ::prctl(PR_SET_PDEATHSIG, SIGINT);
    // A parent that died before prctl took effect would send no signal; the changed parent id
    // gives that away.
    if (::getppid() != parent) ::_exit(1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (child < 0) throw std::runtime_error("cannot start postgres");
  // Set before the wait, because waitUntilReady() and stop() both work on pid_.
  pid_ = child;
  waitUntilReady();
}

void PostgresServer::waitUntilReady() {
  const std::string conninfo =
      "host=" + home_.string() + " port=" + std::to_string(kPort) + " dbname=postgres user=kel";
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (PQping(conninfo.c_str()) == PQPING_OK) return;
    // This also reaps the ended child, so pid_ is cleared at once: stop() must not signal a number
    // the system may reuse.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("postgres ended at start: " + readLog(home_ / "server.log"));
    }
    std::this_thread::sleep_for(20ms);
  }
  stop();
  throw std::runtime_error("postgres did not become ready: " + readLog(home_ / "server.log"));
}

void PostgresServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGINT);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Zero means the child still runs. After 30 seconds it is killed, and the blocking wait then
  // reaps it.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  pid_ = -1;
}

std::vector<std::string> PostgresServer::query(const std::string& database,
                                               const std::string& sql) const {
  // Each call has its own connection. The result is declared later, so it is cleared before the
  // connection closes, also when an exception is thrown.
  const std::unique_ptr<PGconn, void (*)(PGconn*)> connection(
      PQconnectdb(("host=" + home_.string() + " port=" + std::to_string(kPort) +
                   " user=kel dbname=" + database)
                      .c_str()),
      PQfinish);
  if (PQstatus(connection.get()) != CONNECTION_OK) {
    throw std::runtime_error(std::string("cannot connect: ") + PQerrorMessage(connection.get()));
  }
  const std::unique_ptr<PGresult, void (*)(PGresult*)> result(PQexec(connection.get(), sql.c_str()),
                                                              PQclear);
  const auto status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error(sql + ": " + PQresultErrorMessage(result.get()));
  }
  std::vector<std::string> rows;
  for (int row = 0; row < PQntuples(result.get()); ++row) {
    std::string line;
    for (int column = 0; column < PQnfields(result.get()); ++column) {
      if (column > 0) line += '|';
      // A NULL reads as empty text, so the values a, NULL, b give "a||b".
      line += PQgetvalue(result.get(), row, column);
    }
    rows.push_back(line);
  }
  return rows;
}

}  // namespace kel::test

// A PostgreSQL server made for one test run: a cluster initialised in a temporary folder and run
// by an unprivileged user (nobody, when the tests run as root), reachable only through a Unix
// socket in that folder. The server goes down with the thread that started it, even when the
// test process is killed, and its folder is removed when the object is destroyed.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/wide.h"

namespace kel::test {

struct PostgresSettings {
  bool durable = false;  // flush to disk as a production server does (for benchmarks)
  int maxConnections = 200;
  bool statistics = false;  // pg_stat_statements loaded, for benchmarks that show where time goes
};

class PostgresServer {
 public:
  // Initialises the cluster and starts the server with a database named "kel"; throws
  // std::runtime_error with the reason when it cannot.
  explicit PostgresServer(PostgresSettings settings = {});
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // The connection URL of a database on this server.
  std::string url(const std::string& database = "kel") const;
  // Creates a fresh, empty database and returns its name.
  std::string freshDatabase();

  void stop();   // fast shutdown: clients are disconnected, what was committed stays
  void start();  // again, on the same files
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }  // the postmaster's

  // Runs statements on a database; returns the rows of the last one, columns joined by '|'.
  // Throws with the server's message when a statement fails.
  std::vector<std::string> query(const std::string& database, const std::string& sql) const;

 private:
  void waitUntilReady();

  PostgresSettings settings_;
  TempDir dir_;
  std::filesystem::path home_;  // owned by the server's user: data, socket and log
  std::filesystem::path bin_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool dropPrivileges_ = false;
  pid_t pid_ = -1;
  int databases_ = 0;
};

}  // namespace kel::test

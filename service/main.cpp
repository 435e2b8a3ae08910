// kel-speech-service: see service.h for the API and options.cpp for the command line.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/resource.h>

#include "service/api_keys.h"
#include "service/job_store.h"
#include "service/log.h"
#include "service/options.h"
#include "service/service.h"
#include "service/store_moves.h"

namespace {

using namespace kel::service;

int failed(const std::string& why) {
  std::fprintf(stderr, "kel-speech-service: %s\n", why.c_str());
  return 1;
}

// --backup-to: the data folder copied, the service on it running or not.
int backUp(const ServiceOptions& options) {
  const auto copied = backupDataFolder(options.dataDir, options.backupTo);
  if (!copied) return failed(copied.problem().forLog());
  std::printf("backed up %s to %s: %llu jobs, %llu of them not ended, their audio beside them\n",
              options.dataDir.c_str(), options.backupTo.c_str(),
              static_cast<unsigned long long>(copied->jobs),
              static_cast<unsigned long long>(copied->unended));
  if (copied->audioGone > 0) {
    std::printf(
        "%llu jobs ended while the copy was taken; the copy has them unended, without "
        "audio: a service started on it fails them\n",
        static_cast<unsigned long long>(copied->audioGone));
  }
  return 0;
}

// --import-from: a data folder's jobs into the --store.
int importJobs(const ServiceOptions& options) {
  // The store's spool takes nothing here: a folder of its own for the while, not the data folder
  // of a service that may start beside.
  std::string spool = (std::filesystem::temp_directory_path() / "kel-import-XXXXXX").string();
  if (!::mkdtemp(spool.data())) return failed(std::string("no spool: ") + std::strerror(errno));
  struct Removed {
    std::filesystem::path path;
    ~Removed() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } removed{spool};
  auto store = makePostgresStore(options.store, spool, PostgresTuning{options.storeConnections});
  if (auto opened = store->open(); !opened) return failed(opened.problem().forLog());
  const auto moved = importDataFolder(options.importFrom, *store);
  if (!moved) return failed(moved.problem().forLog());
  std::printf("moved %llu jobs from %s into the store",
              static_cast<unsigned long long>(moved->moved), options.importFrom.c_str());
  if (moved->present > 0) {
    std::printf("; %llu were there already and stay as they are",
                static_cast<unsigned long long>(moved->present));
  }
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kel::service;
  const CommandLine line = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (line.help) {
    std::fputs(usage().c_str(), stdout);
    return 0;
  }
  if (line.version) {
    std::puts("kel-speech-service " KEL_SERVICE_VERSION);
    return 0;
  }
  if (line.newKey) {
    std::puts(newApiKey().c_str());
    return 0;
  }
  if (!line.problem.empty()) {
    std::fprintf(stderr, "kel-speech-service: %s\n\n%s", line.problem.c_str(), usage().c_str());
    return 2;
  }
  if (!line.options.backupTo.empty()) return backUp(line.options);
  if (!line.options.importFrom.empty()) return importJobs(line.options);

  // Every connection is a descriptor: take all the process may have.
  rlimit descriptors{};
  if (getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur < descriptors.rlim_max) {
    descriptors.rlim_cur = descriptors.rlim_max;
    setrlimit(RLIMIT_NOFILE, &descriptors);
  }

  // Signals are taken by one thread; every other thread inherits the blocked set. A peer that
  // goes away must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Service service(line.options);
  if (const auto started = service.start(); !started) {
    // On standard error, in the log's form, whatever the log file: it may be what failed.
    Log(LogLevel::Error, {}, line.options.logFormat)(LogLevel::Error, started.problem().reason);
    return 1;
  }
  // SIGHUP reloads the keys, the certificate and the log file; SIGTERM or SIGINT drains and
  // stops.
  std::thread signalled([&] {
    for (;;) {
      int signal = 0;
      if (sigwait(&signals, &signal) != 0) continue;
      if (signal == SIGHUP) {
        service.reload();
        continue;
      }
      service.stop();
      return;
    }
  });
  service.run();
  signalled.join();
  return 0;
}

// Under LeakSanitizer: the recogniser's JSGF parser (libsphinxbase) keeps a few hundred bytes of
// every grammar it compiles to the end of the process; that is the library's, not the service's.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libsphinxbase.so\n";
}

// ... and says nothing of it at the exit, so that standard error holds only the service's log.
extern "C" const char* __lsan_default_options() {
  return "print_suppressions=0";
}

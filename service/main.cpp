// kel-speech-service: see service.h for the API and options.cpp for the command line.
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/resource.h>

#include "service/log.h"
#include "service/options.h"
#include "service/service.h"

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
  if (!line.problem.empty()) {
    std::fprintf(stderr, "kel-speech-service: %s\n\n%s", line.problem.c_str(), usage().c_str());
    return 2;
  }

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

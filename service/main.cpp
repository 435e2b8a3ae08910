// kel-speech-service: see service.h for the API and options.cpp for the command line.
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include "service/options.h"
#include "service/service.h"

int main(int argc, char** argv) {
  using namespace kel::service;
  const CommandLine line = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (line.help) {
    std::fputs(usage().c_str(), stdout);
    return 0;
  }
  if (!line.problem.empty()) {
    std::fprintf(stderr, "kel-speech-service: %s\n\n%s", line.problem.c_str(), usage().c_str());
    return 2;
  }

  // Termination signals are taken by one thread, which stops the service; every other thread
  // inherits the blocked set. A peer that goes away must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  Service service(line.options);
  std::string problem;
  if (!service.start(problem)) {
    std::fprintf(stderr, "kel-speech-service: %s\n", problem.c_str());
    return 1;
  }
  std::thread stopper([&] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    service.stop();
  });
  service.run();
  // run returns on a signal, or by itself when listening fails; either way the stopper must end.
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  std::fputs("kel-speech-service: stopped\n", stderr);
  return 0;
}

// Start-up: the named steps that make a service process, in order (keys, front end, model,
// store, workers, then serving). Each step refuses with its own message, and the first refusal
// ends the start-up before any later step touches anything: a taken port refuses before the
// model is loaded or the data folder is opened.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "service/problem.h"

namespace kel::service {

struct StartupStep {
  std::string_view name;
  std::function<Outcome<>()> run;
};

// Runs the steps in order; the first refusal, its reason led by the step's name.
inline Outcome<> runStartup(const std::vector<StartupStep>& steps) {
  for (const StartupStep& step : steps) {
    Outcome<> done = step.run();
    if (!done) {
      Problem problem = done.problem();
      problem.reason = std::string(step.name) + ": " + problem.reason;
      return problem;
    }
  }
  return {};
}

}  // namespace kel::service

/*
 * Tells whether the service can take work, and serves the metrics page. The health check stops at
 * the first trouble it meets, in the order of stopping, store and disk; the client gets a general
 * reason, while the details go into the answer's reason for the log.
 */
#include "service/routes_health.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "service/json_text.h"

namespace kel::service {
namespace {

using json = nlohmann::ordered_json;

HttpAnswer unavailable(const std::string& reason, const std::string& cause) {
  return jsonAnswer(503, jsonText(json{{"status", "unavailable"}, {"reason", reason}}),
                    cause.empty() ? reason : reason + ": " + cause);
}

}  // namespace

std::vector<Route> HealthApi::routes() {
  return {
      {"GET", "/healthz", [this](const RouteCall& call) { health(call); }},
      {"GET", "/metrics", [this](const RouteCall& call) { metrics(call); }},
  };
}

void HealthApi::health(const RouteCall& call) {
  // Tested first, so that a stopping service answers without asking the store.
  if (parts_.draining) {
    return call.answer(
        jsonAnswer(503, jsonText(json{{"status", "draining"}}), "the service is stopping"));
  }
  if (const auto healthy = parts_.store.health(); !healthy) {
    return call.answer(unavailable("the job store is unavailable", healthy.problem().forLog()));
  }
  std::error_code error;
  const auto space = std::filesystem::space(parts_.dataDir, error);
  // A failed query of the disk is not taken for a full one: the check is then passed over. Exactly
  // leastFree bytes still count as enough.
  if (!error && space.available < parts_.leastFree) {
    return call.answer(
        unavailable("the disk of the data folder is full",
                    std::to_string(space.available) + " bytes free in " + parts_.dataDir.string()));
  }
  call.answer(jsonAnswer(200, jsonText(json{{"status", "serving"}})));
}

void HealthApi::metrics(const RouteCall& call) {
  HttpAnswer answer;
  answer.body = parts_.metrics.render();
  answer.contentType = kMetricsContentType;
  call.answer(std::move(answer));
}

}  // namespace kel::service

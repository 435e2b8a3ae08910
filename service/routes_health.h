// The operator's pages, without a key:
//
//   GET /healthz   200 {"status": "serving"}; 503 {"status": "draining"} while stopping, or
//                  {"status": "unavailable", "reason": "<why>"} when the job store is out of
//                  reach or the data folder's disk is full. The reason names no host, port,
//                  path or library message: the log has those.
//   GET /metrics   the metrics page (metrics.h) in the Prometheus text format
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "service/job_store.h"
#include "service/metrics.h"
#include "service/routes.h"

namespace kel::service {

struct HealthParts {
  JobStore& store;
  const std::atomic<bool>& draining;
  const MetricsPage& metrics;
  std::filesystem::path dataDir;  // where uploads arrive: its disk must have room
  std::uint64_t leastFree;        // bytes the disk must keep free to take uploads
};

class HealthApi {
 public:
  explicit HealthApi(HealthParts parts) : parts_(std::move(parts)) {}
  std::vector<Route> routes();

 private:
  void health(const RouteCall& call);
  void metrics(const RouteCall& call);

  HealthParts parts_;
};

}  // namespace kel::service

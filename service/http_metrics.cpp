/*
 * Turns each ended request into one sample of a duration histogram and adds its body bytes to a
 * running total; write later renders both.
 */
#include "service/http_metrics.h"

namespace kel::service {

void RequestMetrics::observe(const HttpDone& done) {
  // The label is the route the router finds, not the raw path.
  const std::string_view route = router_.routeOf(done.request.method, done.request.path);
  durations_.observe({std::string(route), std::to_string(done.status)},
                     std::chrono::duration<double>(done.took).count());
  uploadBytes_ += done.bodyBytes;
}

void RequestMetrics::write(MetricsWriter& out) const {
  durations_.write(out, "kel_http_request_duration_seconds",
                   "Time from a connection's accept to its answer, by route and code.");
  out.counter("kel_http_upload_bytes_total", "Body bytes received.", uploadBytes_.load());
}

}  // namespace kel::service

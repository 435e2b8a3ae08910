// What the HTTP side gives the metrics beyond the front end's counters: the time each request
// took, by route and code, and the bytes uploads brought.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "service/http_front.h"
#include "service/metrics.h"
#include "service/routes.h"

namespace kel::service {

class RequestMetrics {
 public:
  // longest: the longest a request may take (a result's wait, a slow body), which the
  // buckets reach.
  RequestMetrics(const Router& router, std::chrono::seconds longest)
      : router_(router),
        durations_({"route", "code"}, durationBounds(static_cast<double>(longest.count()))) {}

  // Told by the front end as each request ends.
  void observe(const HttpDone& done);
  // kel_http_request_duration_seconds{route,code}, kel_http_upload_bytes_total.
  void write(MetricsWriter& out) const;

 private:
  const Router& router_;
  HistogramFamily durations_;
  std::atomic<std::uint64_t> uploadBytes_{0};
};

}  // namespace kel::service

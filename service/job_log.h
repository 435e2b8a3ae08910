// What a job's life gives the log and the metrics: a line for each step, in the order the steps
// happened, and the decode-time histogram.
//
// The order holds across the front end and the workers of one process: the store tells the
// front end that a job is queued before any worker of the process can take it
// (FrontDesk::create), so "job X running" never comes before "job X queued".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "service/log.h"
#include "service/metrics.h"

namespace kel::service {

// When a client refused with 503 may try again: once the jobs waiting (queued and running) have
// been decoded by the workers at the mean decode time; at least a second, at most an hour.
int retryAfterSeconds(std::uint64_t waiting, double meanDecodeSeconds, unsigned workers);

class JobLog {
 public:
  // longestJob: the decode-time histogram's buckets reach it.
  JobLog(Log& log, std::chrono::seconds longestJob);

  // peer: the client that made the job, named on each of its lines in this process.
  void queued(const std::string& id, const std::string& peer);

  // The worker's side.
  void running(const std::string& id);
  void finished(const std::string& id, std::chrono::steady_clock::duration decodeTime);
  void failed(const std::string& id, std::chrono::steady_clock::duration decodeTime,
              const std::string& error);
  void released(const std::string& id);
  // A warning: a lease that lapsed means a worker stalled or the store was away.
  void leaseLost(const std::string& id);
  // Its owner deleted it while a worker held it: the owner's right, not a fault.
  void givenUpDeleted(const std::string& id);
  // A step of a worker threw; id names the job it held, when it held one.
  void workerFault(const std::string& id, const std::string& error);

  // The front desk and upkeep.
  void deleted(const std::string& id);
  void expired(std::size_t count);

  // kel_job_decode_seconds.
  void writeMetrics(MetricsWriter& out) const;
  // The mean of the decodes this process has timed; 0 before the first.
  double meanDecodeSeconds() const;

 private:
  double decoded(std::chrono::steady_clock::duration decodeTime);
  // ", peer 192.0.2.7" for a job made here, or nothing; ended forgets it.
  std::string peerOf(const std::string& id, bool ended = false);

  Log& log_;
  Histogram decodeSeconds_;
  std::mutex peersMutex_;
  std::unordered_map<std::string, std::string> peers_;  // by job id
  std::deque<std::string> peerOrder_;                   // the oldest first, to bound peers_
};

}  // namespace kel::service

/*
 * Logs a line for each step of a job and times its decode. queued() keeps the client's peer under
 * the job's id; later lines add it through peerOf(), which also forgets it when the job ends.
 * finished() and failed() pass their time through decoded() into the histogram that
 * meanDecodeSeconds() and writeMetrics() read. peersMutex_ guards the peer map and its order
 * queue, and is let go before the log is called.
 */
#include "service/job_log.h"

#include <algorithm>
#include <cmath>

namespace kel::service {

namespace {

// The jobs whose peers are remembered: the newest, enough for every job a busy process has
// queued and running.
constexpr std::size_t kPeersKept = 100000;

}  // namespace

int retryAfterSeconds(std::uint64_t waiting, double meanDecodeSeconds, unsigned workers) {
  // With 10 jobs waiting, a mean of 3 s and 4 workers this is 7.5, rounded up to 8. Zero workers
  // count as one, so nothing divides by zero.
  const double seconds =
      std::ceil(static_cast<double>(waiting) * meanDecodeSeconds / std::max(1u, workers));
  // Clamping comes before the cast, so a huge estimate cannot overflow int; a mean of 0, before
  // the first decode, gives 1.
  return static_cast<int>(std::clamp(seconds, 1.0, 3600.0));
}

JobLog::JobLog(Log& log, std::chrono::seconds longestJob)
    : log_(log), decodeSeconds_(durationBounds(static_cast<double>(longestJob.count()))) {}

std::string JobLog::peerOf(const std::string& id, bool ended) {
  std::lock_guard lock(peersMutex_);
  const auto at = peers_.find(id);
  if (at == peers_.end()) return {};
  std::string text = ", peer " + at->second;
  // The id stays in peerOrder_; when its turn comes there, erasing it again does nothing.
  if (ended) peers_.erase(at);
  return text;
}

void JobLog::queued(const std::string& id, const std::string& peer) {
  {
    std::lock_guard lock(peersMutex_);
    peers_[id] = peer;
    peerOrder_.push_back(id);
    // Ended jobs still hold a place in the queue, so the limit counts jobs queued, not jobs alive.
    if (peerOrder_.size() > kPeersKept) {
      peers_.erase(peerOrder_.front());
      peerOrder_.pop_front();
    }
  }
  log_.info("job " + id + " queued, peer " + peer);
}

void JobLog::running(const std::string& id) {
  log_.info("job " + id + " running" + peerOf(id));
}

double JobLog::decoded(std::chrono::steady_clock::duration decodeTime) {
  const double seconds = std::chrono::duration<double>(decodeTime).count();
  decodeSeconds_.observe(seconds);
  return seconds;
}

void JobLog::finished(const std::string& id, std::chrono::steady_clock::duration decodeTime) {
  log_.info("job " + id + " finished, decoded in " + secondsText(decoded(decodeTime)) +
            peerOf(id, true));
}

void JobLog::failed(const std::string& id, std::chrono::steady_clock::duration decodeTime,
                    const std::string& error) {
  log_.info("job " + id + " failed after " + secondsText(decoded(decodeTime)) + peerOf(id, true) +
            ": " + error);
}

void JobLog::released(const std::string& id) {
  log_.info("job " + id + " back in the queue" + peerOf(id));
}

void JobLog::leaseLost(const std::string& id) {
  // The peer is kept here, unlike at the steps that end a job, since a worker of this process may
  // claim the job again.
  log_.warning("job " + id + " given up" + peerOf(id) +
               ": its lease was lost (it lapsed, and the job is queued again or another worker "
               "holds it)");
}

void JobLog::givenUpDeleted(const std::string& id) {
  log_.info("job " + id + " given up" + peerOf(id, true) + ": it was deleted while it was decoded");
}

void JobLog::workerFault(const std::string& id, const std::string& error) {
  log_(LogLevel::Error, "a worker's step failed" + (id.empty() ? "" : " on job " + id) + ": " +
                            error + " (the worker goes on)");
}

void JobLog::deleted(const std::string& id) {
  log_.info("job " + id + " deleted" + peerOf(id, true));
}

void JobLog::expired(std::size_t count) {
  if (count > 0) log_.info(std::to_string(count) + " ended jobs expired");
}

double JobLog::meanDecodeSeconds() const {
  const Histogram::Snapshot decodes = decodeSeconds_.snapshot();
  return decodes.count == 0 ? 0 : decodes.sum / static_cast<double>(decodes.count);
}

void JobLog::writeMetrics(MetricsWriter& out) const {
  out.histogram("kel_job_decode_seconds", "Time to decode a job.", decodeSeconds_);
}

}  // namespace kel::service

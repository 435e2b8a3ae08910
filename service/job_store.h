// The jobs and their results, kept in the data folder so that they survive a restart:
//
//   <data>/incoming/<name>.part   an upload while it arrives; removed when it is refused
//   <data>/jobs/<id>/audio.wav    the accepted upload
//   <data>/jobs/<id>/job.json     the job's record, replaced as a whole on every change
//
// A job is seen only by the key that created it: every lookup takes the key's digest.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/api_keys.h"
#include "service/recognizer.h"

namespace kel::service {

enum class JobStatus { Queued, Running, Finished, Failed };
const char* statusName(JobStatus status);

struct JobRecord {
  std::string id;
  KeyDigest owner{};
  JobStatus status = JobStatus::Queued;
  std::int64_t createdMs = 0;  // milliseconds since the epoch
  Transcript transcript;
  std::string error;  // why a failed job failed
};

class JobStore {
 public:
  explicit JobStore(std::filesystem::path dataDir);

  // Creates the folders, drops uploads left half-received and loads the jobs. Returns the jobs
  // still to run, oldest first: those queued and those that were running when the service
  // stopped.
  std::optional<std::vector<std::string>> open(std::string& problem);

  // A fresh path for an upload on its way in.
  std::filesystem::path incomingPath();
  // Makes an accepted upload a queued job; returns its identifier.
  std::optional<std::string> create(const std::filesystem::path& upload, const KeyDigest& owner,
                                    std::string& problem);

  std::filesystem::path audioPath(const std::string& id) const;
  void markRunning(const std::string& id);
  void finish(const std::string& id, Transcript transcript);
  void fail(const std::string& id, std::string error);

  // The job as its owner sees it: nothing when there is no such job or it is another key's.
  std::optional<JobRecord> find(const std::string& id, const KeyDigest& owner) const;
  // Like find, after waiting up to timeout for the job to end.
  std::optional<JobRecord> waitForEnd(const std::string& id, const KeyDigest& owner,
                                      std::chrono::milliseconds timeout);
  // Ends every waitForEnd at once (the service is stopping).
  void releaseWaiters();

 private:
  void update(const std::string& id, const auto& change);
  bool persist(const JobRecord& record, std::string& problem) const;
  std::filesystem::path jobDir(const std::string& id) const;

  std::filesystem::path dataDir_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, JobRecord> jobs_;
  bool released_ = false;
};

}  // namespace kel::service

#include "service/job_store.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace kel::service {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kRecordName = "job.json";
constexpr const char* kAudioName = "audio.wav";

std::string randomHex(std::size_t bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::random_device source;
  std::string hex;
  for (std::size_t i = 0; i < bytes; ++i) {
    const auto byte = static_cast<unsigned>(source()) & 0xFFu;
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xF];
  }
  return hex;
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<JobStatus> statusFromName(const std::string& name) {
  for (auto status :
       {JobStatus::Queued, JobStatus::Running, JobStatus::Finished, JobStatus::Failed}) {
    if (name == statusName(status)) return status;
  }
  return std::nullopt;
}

json toJson(const JobRecord& record) {
  json words = json::array();
  for (const auto& word : record.transcript.words) {
    words.push_back({{"word", word.word}, {"start", word.start}, {"end", word.end}});
  }
  return {{"jobID", record.id},
          {"owner", toHex(record.owner)},
          {"status", statusName(record.status)},
          {"created", record.createdMs},
          {"text", record.transcript.text},
          {"words", words},
          {"error", record.error}};
}

std::optional<JobRecord> fromJson(const json& document) {
  JobRecord record;
  try {
    record.id = document.at("jobID").get<std::string>();
    const auto owner = digestFromHex(document.at("owner").get<std::string>());
    const auto status = statusFromName(document.at("status").get<std::string>());
    if (!owner || !status) return std::nullopt;
    record.owner = *owner;
    record.status = *status;
    record.createdMs = document.at("created").get<std::int64_t>();
    record.transcript.text = document.at("text").get<std::string>();
    for (const auto& word : document.at("words")) {
      record.transcript.words.push_back(Word{word.at("word").get<std::string>(),
                                             word.at("start").get<double>(),
                                             word.at("end").get<double>()});
    }
    record.error = document.at("error").get<std::string>();
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return record;
}

// Writes text to path through a temporary file, flushed to disk before it takes the name, so a
// crash leaves the old record or the new one, never half of one.
bool writeAtomically(const fs::path& path, const std::string& text) {
  const fs::path temporary = path.string() + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  const bool ok = written == text.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) {
    ::unlink(temporary.c_str());
    return false;
  }
  std::error_code error;
  fs::rename(temporary, path, error);
  return !error;
}

}  // namespace

const char* statusName(JobStatus status) {
  switch (status) {
    case JobStatus::Queued:
      return "queued";
    case JobStatus::Running:
      return "running";
    case JobStatus::Finished:
      return "finished";
    case JobStatus::Failed:
      return "failed";
  }
  return "failed";
}

JobStore::JobStore(fs::path dataDir) : dataDir_(std::move(dataDir)) {}

fs::path JobStore::jobDir(const std::string& id) const {
  return dataDir_ / "jobs" / id;
}
fs::path JobStore::audioPath(const std::string& id) const {
  return jobDir(id) / kAudioName;
}

std::optional<std::vector<std::string>> JobStore::open(std::string& problem) {
  std::error_code error;
  fs::create_directories(dataDir_ / "jobs", error);
  if (!error) fs::create_directories(dataDir_ / "incoming", error);
  if (error) {
    problem = "the data folder " + dataDir_.string() + " cannot be made: " + error.message();
    return std::nullopt;
  }
  for (const auto& entry : fs::directory_iterator(dataDir_ / "incoming", error)) {
    fs::remove(entry.path(), error);
  }

  std::vector<JobRecord> pending;
  std::lock_guard lock(mutex_);
  for (const auto& entry : fs::directory_iterator(dataDir_ / "jobs", error)) {
    std::ifstream in(entry.path() / kRecordName);
    const json document = json::parse(in, nullptr, false);
    std::optional<JobRecord> record;
    if (in && !document.is_discarded()) record = fromJson(document);
    if (!record || record->id != entry.path().filename().string()) {
      // A job whose record never made it to disk was never answered: nobody knows its id.
      fs::remove_all(entry.path(), error);
      continue;
    }
    if (record->status == JobStatus::Queued || record->status == JobStatus::Running) {
      pending.push_back(*record);
    }
    jobs_.emplace(record->id, std::move(*record));
  }
  std::sort(pending.begin(), pending.end(),
            [](const JobRecord& a, const JobRecord& b) { return a.createdMs < b.createdMs; });
  std::vector<std::string> ids;
  for (const auto& record : pending) ids.push_back(record.id);
  return ids;
}

fs::path JobStore::incomingPath() {
  return dataDir_ / "incoming" / (randomHex(16) + ".part");
}

std::optional<std::string> JobStore::create(const fs::path& upload, const KeyDigest& owner,
                                            std::string& problem) {
  JobRecord record;
  record.id = randomHex(16);
  record.owner = owner;
  record.createdMs = nowMs();

  std::error_code error;
  fs::create_directory(jobDir(record.id), error);
  if (!error) fs::rename(upload, audioPath(record.id), error);
  std::lock_guard lock(mutex_);
  if (error || !persist(record, problem)) {
    if (problem.empty()) problem = error.message();
    fs::remove_all(jobDir(record.id), error);
    return std::nullopt;
  }
  jobs_.emplace(record.id, record);
  return record.id;
}

bool JobStore::persist(const JobRecord& record, std::string& problem) const {
  if (writeAtomically(jobDir(record.id) / kRecordName, toJson(record).dump())) return true;
  problem = "the job record cannot be written";
  return false;
}

void JobStore::update(const std::string& id, const auto& change) {
  {
    std::lock_guard lock(mutex_);
    const auto found = jobs_.find(id);
    if (found == jobs_.end()) return;
    change(found->second);
    std::string problem;
    persist(found->second, problem);
  }
  changed_.notify_all();
}

void JobStore::markRunning(const std::string& id) {
  update(id, [](JobRecord& record) { record.status = JobStatus::Running; });
}

void JobStore::finish(const std::string& id, Transcript transcript) {
  update(id, [&](JobRecord& record) {
    record.status = JobStatus::Finished;
    record.transcript = std::move(transcript);
  });
}

void JobStore::fail(const std::string& id, std::string error) {
  update(id, [&](JobRecord& record) {
    record.status = JobStatus::Failed;
    record.error = std::move(error);
  });
}

std::optional<JobRecord> JobStore::find(const std::string& id, const KeyDigest& owner) const {
  std::lock_guard lock(mutex_);
  const auto found = jobs_.find(id);
  if (found == jobs_.end() || !sameDigest(found->second.owner, owner)) return std::nullopt;
  return found->second;
}

std::optional<JobRecord> JobStore::waitForEnd(const std::string& id, const KeyDigest& owner,
                                              std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  const auto found = jobs_.find(id);
  if (found == jobs_.end() || !sameDigest(found->second.owner, owner)) return std::nullopt;
  const JobRecord& record = found->second;
  changed_.wait_for(lock, timeout, [&] {
    return released_ || record.status == JobStatus::Finished || record.status == JobStatus::Failed;
  });
  return record;
}

void JobStore::releaseWaiters() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

}  // namespace kel::service

/*
 * Turns job states into lower-case names and back, and into the counter each belongs to; the way
 * back compares against statusName, so both directions share one list of names.
 */
#include "service/job_store.h"

namespace kel::service {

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

std::optional<JobStatus> statusFromName(std::string_view name) {
  for (auto status :
       {JobStatus::Queued, JobStatus::Running, JobStatus::Finished, JobStatus::Failed}) {
    if (name == statusName(status)) return status;
  }
  return std::nullopt;
}

std::uint64_t& JobCounts::of(JobStatus status) {
  switch (status) {
    case JobStatus::Queued:
      return queued;
    case JobStatus::Running:
      return running;
    case JobStatus::Finished:
      return finished;
    case JobStatus::Failed:
      // Failed shares the return below with values outside the enum, so the reference always names
      // a field.
      break;
  }
  return failed;
}

}  // namespace kel::service

// A data folder copied while its service runs, and its jobs moved into a shared store:
//
//   backup   the database through SQLite's online backup (one consistent snapshot, taken while
//            the service goes on writing), and the audio of every job the snapshot has not
//            ended, linked (or copied, across file systems) before and after the snapshot so
//            that a job stored meanwhile has its audio too. A service started on the copy
//            decodes every job that had not ended. Uploads still arriving (incoming/) were
//            never answered and are left out, as is the folder's lock.
//   import   every job of a data folder, its id, owner, times and result kept, into a store
//            that adopts jobs (PostgreSQL); one not ended is queued again with its audio. The
//            folder's store is opened first, so its lock keeps a service off it, and its
//            database is renamed jobs.db.moved once every job is in: a second import finds
//            nothing, and a start on the folder no longer sees jobs left behind.
#pragma once

#include <cstdint>
#include <filesystem>

#include "service/job_store.h"
#include "service/problem.h"

namespace kel::service {

struct BackupCount {
  std::uint64_t jobs = 0;
  std::uint64_t unended = 0;    // queued or running in the copy, their audio beside them
  std::uint64_t audioGone = 0;  // unended in the copy, yet ended and gone by the time of the copy
};

// Copies the data folder into target, which must not exist.
Outcome<BackupCount> backupDataFolder(const std::filesystem::path& data,
                                      const std::filesystem::path& target);

struct ImportCount {
  std::uint64_t moved = 0;
  std::uint64_t present = 0;  // the store held their ids already: left as they were
};

// Moves the jobs of the data folder into store (open).
Outcome<ImportCount> importDataFolder(const std::filesystem::path& data, JobStore& store);

// Whether a data folder holds jobs of its own store, which a start with a --store would leave
// behind.
bool holdsJobs(const std::filesystem::path& data);

}  // namespace kel::service

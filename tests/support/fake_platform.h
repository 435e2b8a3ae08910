// A fake platform for the jobs' tests: in-memory files, a fixed clock and a scripted HTTP peer.
// Every operation is recorded in call order in the fake's failure plan, and any one of them can
// be made to fail through it, so a test can show the exact sequence of a job and every error path.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/http.h"
#include "support/failure_plan.h"

namespace kel::test {

class FakePlatform final : public platform::Clock, public platform::Files, public platform::Http {
 public:
  // Test set-up.
  platform::LocalTime time{2015, 8, 0, 30, 16, 40, 22, 123};
  std::map<std::string, std::string> files;  // path (UTF-8) -> content
  std::string answerBody;                    // what reads of a request or URL deliver
  std::size_t answerReadLimit = SIZE_MAX;    // at most this many bytes per read
  // Every call, recorded as "clock.localTime", "files.open", "http.write", ... with a short
  // detail (a path, a byte count); a planned failure makes the call return false or null.
  FailurePlan plan;

  // What happened.
  std::string sentBody;  // every byte written to requests, in order
  std::string headers;   // the header blocks added, UTF-8
  std::uint64_t announcedLength = 0;

  // The open handles: empty once a job has released everything.
  std::size_t openHandles() const { return openFiles_.size() + openHttp_.size(); }
  // The operation names in call order.
  std::vector<std::string> operations() const { return plan.operations(); }

  // Clock
  platform::LocalTime localTime() override;

  // Files
  platform::FileHandle open(const KelChar* path, platform::FileAccess access,
                            platform::FileShare share, platform::FileCreation creation) override;
  bool size(platform::FileHandle file, std::uint64_t& bytes) override;
  bool read(platform::FileHandle file, void* buffer, std::size_t count,
            std::size_t& bytesRead) override;
  bool write(platform::FileHandle file, const void* data, std::size_t count) override;
  bool flush(platform::FileHandle file) override;
  void close(platform::FileHandle file) override;

  // Http
  platform::HttpHandle openSession(const KelChar* agent) override;
  platform::HttpHandle connect(platform::HttpHandle session, const KelChar* host,
                               std::uint16_t port, platform::HttpScheme scheme) override;
  platform::HttpHandle openRequest(platform::HttpHandle connection, const KelChar* verb,
                                   const KelChar* objectPath, const KelChar* const* acceptTypes,
                                   std::uint32_t flags) override;
  bool addHeaders(platform::HttpHandle request, const KelChar* headerBlock) override;
  bool sendRequest(platform::HttpHandle request, std::uint64_t totalLength) override;
  bool write(platform::HttpHandle request, const void* data, std::size_t count) override;
  bool endRequest(platform::HttpHandle request) override;
  bool read(platform::HttpHandle handle, void* buffer, std::size_t capacity,
            std::size_t& bytesRead) override;
  platform::HttpHandle openUrl(platform::HttpHandle session, const KelChar* url,
                               std::uint32_t flags) override;
  void close(platform::HttpHandle handle) override;

 private:
  struct OpenFile {
    std::string path;
    std::size_t position = 0;
  };
  // Records a call; false when the plan makes it fail.
  bool record(std::string operation, std::string detail = {}) {
    return plan.record(std::move(operation), std::move(detail));
  }
  platform::HttpHandle newHttpHandle();

  std::map<platform::FileHandle, OpenFile> openFiles_;
  std::set<std::uintptr_t> openHttp_;
  platform::FileHandle nextFile_ = 3;
  std::uintptr_t nextHttp_ = 0x1000;
  std::size_t answerPosition_ = 0;
};

}  // namespace kel::test

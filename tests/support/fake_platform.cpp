/*
 * Answers clock, file and HTTP calls from memory, asking the plan about each one through record().
 * Opening hands out a handle that stays in openFiles_ or openHttp_ until its close, which is how a
 * leak shows up in openHandles(). File calls work on the shared content in files, while HTTP
 * writes gather in sentBody and HTTP reads drain answerBody. Most HTTP calls ignore the handle
 * they get, so the order of calls is for a test to check from the log.
 */
#include "support/fake_platform.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/text.h"

namespace kel::test {
namespace {

// Null and unconvertible text get a marker, so the call can still be logged.
std::string narrow(const KelChar* text) {
  if (text == nullptr) return "(null)";
  auto converted = platform::toNarrow(text);
  return converted ? *converted : "(invalid)";
}

}  // namespace

platform::LocalTime FakePlatform::localTime() {
  record("clock.localTime");
  return time;
}

platform::FileHandle FakePlatform::open(const KelChar* path, platform::FileAccess access,
                                        platform::FileShare /*share*/,
                                        platform::FileCreation creation) {
  const std::string name = narrow(path);
  // The plan is asked first: an open set to fail neither creates nor empties the file.
  if (!record("files.open", name)) return platform::kInvalidFile;
  if (creation == platform::FileCreation::OpenExisting) {
    if (!files.contains(name)) return platform::kInvalidFile;
  } else {
    // Every other creation mode ends with an empty file, whether the path was there or not.
    files[name].clear();
  }
  (void)access;
  const platform::FileHandle handle = nextFile_++;
  openFiles_[handle] = OpenFile{name};
  return handle;
}

bool FakePlatform::size(platform::FileHandle file, std::uint64_t& bytes) {
  if (!record("files.size")) return false;
  // Both at() lookups throw std::out_of_range for a handle that is not open or a path no longer in
  // files.
  bytes = files.at(openFiles_.at(file).path).size();
  return true;
}

bool FakePlatform::read(platform::FileHandle file, void* buffer, std::size_t count,
                        std::size_t& bytesRead) {
  if (!record("files.read", std::to_string(count))) return false;
  OpenFile& open = openFiles_.at(file);
  const std::string& content = files.at(open.path);
  // With 10 bytes of content and the position at 8, a request for 4 delivers 2; the next one
  // delivers 0 and still returns true, which is the end of the file.
  bytesRead = std::min(count, content.size() - std::min(open.position, content.size()));
  std::memcpy(buffer, content.data() + open.position, bytesRead);
  open.position += bytesRead;
  plan.setLastDetail(std::to_string(bytesRead));
  return true;
}

bool FakePlatform::write(platform::FileHandle file, const void* data, std::size_t count) {
  if (!record("files.write", std::to_string(count))) return false;
  // Writes go to the end of the content and leave the read position alone.
  files.at(openFiles_.at(file).path).append(static_cast<const char*>(data), count);
  return true;
}

bool FakePlatform::flush(platform::FileHandle file) {
  return record("files.flush", openFiles_.at(file).path);
}

void FakePlatform::close(platform::FileHandle file) {
  // The result is ignored: a close set to fail is logged as failed but still releases the handle.
  record("files.close", openFiles_.at(file).path);
  openFiles_.erase(file);
}

platform::HttpHandle FakePlatform::newHttpHandle() {
  // The handle is a plain number that is never dereferenced. Counting up from a nonzero start
  // keeps it distinct from the null that means failure.
  const std::uintptr_t value = nextHttp_++;
  openHttp_.insert(value);
  return reinterpret_cast<platform::HttpHandle>(value);
}

platform::HttpHandle FakePlatform::openSession(const KelChar* agent) {
  if (!record("http.openSession", narrow(agent))) return nullptr;
  return newHttpHandle();
}

platform::HttpHandle FakePlatform::connect(platform::HttpHandle /*session*/, const KelChar* host,
                                           std::uint16_t port, platform::HttpScheme scheme) {
  const char* schemeName = scheme == platform::HttpScheme::Https ? "https" : "http";
  if (!record("http.connect",
              std::string(schemeName) + "://" + narrow(host) + ":" + std::to_string(port))) {
    return nullptr;
  }
  return newHttpHandle();
}

platform::HttpHandle FakePlatform::openRequest(platform::HttpHandle /*connection*/,
                                               const KelChar* verb, const KelChar* objectPath,
                                               const KelChar* const* acceptTypes,
                                               std::uint32_t flags) {
  std::string detail = narrow(verb) + " " + narrow(objectPath) + " accept=";
  // The list ends at a null entry, and a null list counts as empty.
  for (const KelChar* const* type = acceptTypes; type && *type; ++type) {
    detail += narrow(*type) + ";";
  }
  char flagText[16];
  std::snprintf(flagText, sizeof flagText, "%#x", flags);
  detail += std::string(" flags=") + flagText;
  if (!record("http.openRequest", detail)) return nullptr;
  return newHttpHandle();
}

bool FakePlatform::addHeaders(platform::HttpHandle /*request*/, const KelChar* headerBlock) {
  // Kept before the plan is asked, so the block shows in headers even when the call fails.
  // sendRequest treats announcedLength the same way.
  headers += narrow(headerBlock);
  return record("http.addHeaders");
}

bool FakePlatform::sendRequest(platform::HttpHandle /*request*/, std::uint64_t totalLength) {
  announcedLength = totalLength;
  return record("http.sendRequest", std::to_string(totalLength));
}

bool FakePlatform::write(platform::HttpHandle /*request*/, const void* data, std::size_t count) {
  // Unlike the headers, body bytes of a failed write are not kept, so sentBody holds only what was
  // accepted.
  if (!record("http.write", std::to_string(count))) return false;
  sentBody.append(static_cast<const char*>(data), count);
  return true;
}

bool FakePlatform::endRequest(platform::HttpHandle /*request*/) {
  return record("http.endRequest");
}

bool FakePlatform::read(platform::HttpHandle /*handle*/, void* buffer, std::size_t capacity,
                        std::size_t& bytesRead) {
  if (!record("http.read", std::to_string(capacity))) return false;
  // With a limit of 4, a capacity of 8 and a 10-byte body, reads deliver 4, 4, 2 and then 0. The
  // position belongs to the fake, not to a handle, so a second request goes on where the first
  // stopped.
  bytesRead = std::min({capacity, answerReadLimit, answerBody.size() - answerPosition_});
  std::memcpy(buffer, answerBody.data() + answerPosition_, bytesRead);
  answerPosition_ += bytesRead;
  return true;
}

platform::HttpHandle FakePlatform::openUrl(platform::HttpHandle /*session*/, const KelChar* url,
                                           std::uint32_t flags) {
  char flagText[16];
  std::snprintf(flagText, sizeof flagText, "%#x", flags);
  if (!record("http.openUrl", narrow(url) + " flags=" + flagText)) return nullptr;
  return newHttpHandle();
}

void FakePlatform::close(platform::HttpHandle handle) {
  record("http.close");
  openHttp_.erase(reinterpret_cast<std::uintptr_t>(handle));
}

}  // namespace kel::test

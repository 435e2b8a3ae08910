// Owners for the handles of the platform layer: each closes its handle when it goes out of scope,
// so a job releases everything it opened on every return.
#pragma once

#include "platform/files.h"
#include "platform/http.h"

namespace kel::platform {

class ScopedFile {
 public:
  ScopedFile(Files& files, FileHandle handle) : files_(files), handle_(handle) {}
  ~ScopedFile() {
    if (handle_ != kInvalidFile) files_.close(handle_);
  }
  ScopedFile(const ScopedFile&) = delete;
  ScopedFile& operator=(const ScopedFile&) = delete;

  FileHandle get() const { return handle_; }
  explicit operator bool() const { return handle_ != kInvalidFile; }

 private:
  Files& files_;
  FileHandle handle_;
};

class ScopedHttp {
 public:
  ScopedHttp(Http& http, HttpHandle handle) : http_(http), handle_(handle) {}
  ~ScopedHttp() {
    if (handle_ != nullptr) http_.close(handle_);
  }
  ScopedHttp(const ScopedHttp&) = delete;
  ScopedHttp& operator=(const ScopedHttp&) = delete;

  HttpHandle get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  Http& http_;
  HttpHandle handle_;
};

}  // namespace kel::platform

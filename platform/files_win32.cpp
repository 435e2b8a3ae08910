// Files over the Win32 file API, with the sharing modes the callers ask for.
#include <windows.h>

#include <algorithm>

#include "platform/files.h"
#include "platform/win32_text.h"

namespace kel::platform {
namespace {

HANDLE asHandle(FileHandle file) {
  return reinterpret_cast<HANDLE>(file);
}

// Largest piece handed to one ReadFile or WriteFile.
constexpr std::size_t kMaxPiece = 1u << 30;

// The last failure of this thread and the handle it happened on.
struct ThreadError {
  FileHandle file = kInvalidFile;
  LastError error;
};
thread_local ThreadError lastFailure;

// Records error as the cause of a failed call on file; returns false for the caller to return.
bool fail(FileHandle file, DWORD error) {
  lastFailure = {file, {ErrorSource::Windows, static_cast<std::int64_t>(error)}};
  return false;
}

class Win32Files final : public Files {
 public:
  FileHandle open(const KelChar* path, FileAccess access, FileShare share,
                  FileCreation creation) override {
    if (path == nullptr) {
      fail(kInvalidFile, ERROR_INVALID_PARAMETER);
      return kInvalidFile;
    }
    DWORD desired = 0;
    switch (access) {
      case FileAccess::Read:
        desired = GENERIC_READ;
        break;
      case FileAccess::Write:
        desired = GENERIC_WRITE;
        break;
      case FileAccess::ReadWrite:
        desired = GENERIC_READ | GENERIC_WRITE;
        break;
    }
    DWORD shareMode = 0;
    switch (share) {
      case FileShare::None:
        shareMode = 0;
        break;
      case FileShare::Read:
        shareMode = FILE_SHARE_READ;
        break;
      case FileShare::ReadWrite:
        shareMode = FILE_SHARE_READ | FILE_SHARE_WRITE;
        break;
    }
    const DWORD disposition =
        creation == FileCreation::CreateAlways ? CREATE_ALWAYS : OPEN_EXISTING;
    HANDLE file = ::CreateFileW(asWide(path), desired, shareMode, nullptr, disposition,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    static_assert(kInvalidFile == -1, "INVALID_HANDLE_VALUE is -1");
    if (file == INVALID_HANDLE_VALUE) {
      fail(kInvalidFile, ::GetLastError());
      return kInvalidFile;
    }
    // A pipe or a device is no file to read to its end.
    if (access == FileAccess::Read && ::GetFileType(file) != FILE_TYPE_DISK) {
      ::CloseHandle(file);
      fail(kInvalidFile, ERROR_BAD_FILE_TYPE);
      return kInvalidFile;
    }
    return reinterpret_cast<FileHandle>(file);
  }

  bool size(FileHandle file, std::uint64_t& bytes) override {
    LARGE_INTEGER length{};
    if (!::GetFileSizeEx(asHandle(file), &length)) return fail(file, ::GetLastError());
    bytes = static_cast<std::uint64_t>(length.QuadPart);
    return true;
  }

  bool read(FileHandle file, void* buffer, std::size_t count, std::size_t& bytesRead) override {
    DWORD got = 0;
    if (!::ReadFile(asHandle(file), buffer, static_cast<DWORD>(std::min(count, kMaxPiece)), &got,
                    nullptr)) {
      return fail(file, ::GetLastError());
    }
    bytesRead = got;
    return true;
  }

  bool write(FileHandle file, const void* data, std::size_t count) override {
    auto* bytes = static_cast<const char*>(data);
    while (count > 0) {
      DWORD put = 0;
      if (!::WriteFile(asHandle(file), bytes, static_cast<DWORD>(std::min(count, kMaxPiece)), &put,
                       nullptr)) {
        return fail(file, ::GetLastError());
      }
      if (put == 0) return fail(file, ERROR_DISK_FULL);  // no progress: nothing more fits
      bytes += put;
      count -= put;
    }
    return true;
  }

  // A failed close has nothing left to report to: the handle is gone either way.
  void close(FileHandle file) override { ::CloseHandle(asHandle(file)); }

  LastError lastError(FileHandle file) const override {
    return lastFailure.file == file ? lastFailure.error : LastError{};
  }
};

}  // namespace

Files& systemFiles() {
  static Win32Files files;
  return files;
}

}  // namespace kel::platform

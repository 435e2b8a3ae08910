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

class Win32Files final : public Files {
 public:
  FileHandle open(const KelChar* path, FileAccess access, FileShare share,
                  FileCreation creation) override {
    if (path == nullptr) return kInvalidFile;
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
    return reinterpret_cast<FileHandle>(file);
  }

  bool size(FileHandle file, std::uint64_t& bytes) override {
    LARGE_INTEGER length{};
    if (!::GetFileSizeEx(asHandle(file), &length)) return false;
    bytes = static_cast<std::uint64_t>(length.QuadPart);
    return true;
  }

  bool read(FileHandle file, void* buffer, std::size_t count, std::size_t& bytesRead) override {
    DWORD got = 0;
    if (!::ReadFile(asHandle(file), buffer, static_cast<DWORD>(std::min(count, kMaxPiece)), &got,
                    nullptr)) {
      return false;
    }
    bytesRead = got;
    return true;
  }

  bool write(FileHandle file, const void* data, std::size_t count) override {
    auto* bytes = static_cast<const char*>(data);
    while (count > 0) {
      DWORD put = 0;
      if (!::WriteFile(asHandle(file), bytes, static_cast<DWORD>(std::min(count, kMaxPiece)), &put,
                       nullptr) ||
          put == 0) {
        return false;
      }
      bytes += put;
      count -= put;
    }
    return true;
  }

  void close(FileHandle file) override { ::CloseHandle(asHandle(file)); }
};

}  // namespace

Files& systemFiles() {
  static Win32Files files;
  return files;
}

}  // namespace kel::platform

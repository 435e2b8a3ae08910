// The built DLL, loaded once by name from beside the test program, as a host loads it.
#pragma once

#include <windows.h>

#include <stdexcept>
#include <string>

#include "kel.h"

namespace kel::wintest {

using SpeechFunction = decltype(&KelSpeech);
using DownloadFunction = decltype(&KelSpeechFileDownload);
using StartFunction = decltype(&KelSoundRecorderStart);
using StopFunction = decltype(&KelSoundRecorderStop);

inline constexpr wchar_t kLibraryName[] = L"TAVRIXKELDEDIVARER.dll";

inline HMODULE library() {
  static HMODULE module = [] {
    HMODULE loaded = ::LoadLibraryW(kLibraryName);
    if (loaded == nullptr) {
      throw std::runtime_error("LoadLibrary failed: " + std::to_string(::GetLastError()));
    }
    return loaded;
  }();
  return module;
}

// The full path of the loaded DLL.
inline std::wstring libraryPath() {
  wchar_t path[MAX_PATH + 1] = {};
  const DWORD length = ::GetModuleFileNameW(library(), path, MAX_PATH + 1);
  return std::wstring(path, length);
}

// An export by name, as the function type F.
template <typename F>
F exported(const char* name) {
  auto address = ::GetProcAddress(library(), name);
  if (address == nullptr) throw std::runtime_error(std::string("no export ") + name);
  return reinterpret_cast<F>(reinterpret_cast<void*>(address));
}

}  // namespace kel::wintest

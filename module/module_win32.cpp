// The library entry on Windows, with the start-up check: Windows Sockets must start, or the
// library shows its one message and refuses to load. Nothing else starts at load.
#include <windows.h>

#include "module/resource.h"
#include "platform/http.h"

namespace {

// Room for string 101 and for the module's path.
constexpr int kTextCapacity = MAX_PATH + 1;

// The message box of string 101, OK button only, with the module's name as its caption.
void showStartupFailure(HINSTANCE module) {
  wchar_t message[kTextCapacity] = {};
  if (::LoadStringW(module, IDS_SOCKETS_INIT_FAILED, message, kTextCapacity) <= 0) return;
  wchar_t path[kTextCapacity] = {};
  const wchar_t* caption = nullptr;
  const DWORD length = ::GetModuleFileNameW(module, path, kTextCapacity);
  if (length > 0 && length < kTextCapacity) {
    caption = path;
    for (wchar_t* c = path; *c != 0; ++c) {
      if (*c == L'\\' || *c == L'/') caption = c + 1;
    }
    for (wchar_t* c = path + length; c > caption; --c) {
      if (*c == L'.') {
        *c = 0;
        break;
      }
    }
  }
  // Not examined: the one button's answer changes nothing, the load fails either way.
  ::MessageBoxW(nullptr, message, caption, MB_OK);
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      // Not examined: without it the library only gets thread notices it ignores.
      ::DisableThreadLibraryCalls(module);
      if (!kel::platform::startNetwork()) {
        showStartupFailure(module);
        return FALSE;
      }
      return TRUE;
    case DLL_PROCESS_DETACH:
      // At process exit (reserved set) the sockets layer goes with the process; only an unload
      // by FreeLibrary balances the start.
      if (reserved == nullptr) kel::platform::stopNetwork();
      return TRUE;
    default:
      return TRUE;
  }
}

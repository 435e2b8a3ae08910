// The three entry points of a self-registering COM library. The library serves no COM class: it
// has no class factories to look up, none whose objects could keep it loaded and none to
// register, so the entry points answer as such a library does.
//
// On Windows they take the system's own types. Elsewhere there is no COM, and the types are
// defined here with the same layout, so that every build exports the same seven names.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#include <objbase.h>
#endif

namespace kel::module {

#if defined(_WIN32)
using ComResult = HRESULT;
using ComClassId = REFCLSID;
using ComInterfaceId = REFIID;
inline constexpr ComResult kComOk = S_OK;
inline constexpr ComResult kComInvalidPointer = E_POINTER;
inline constexpr ComResult kComClassNotAvailable = CLASS_E_CLASSNOTAVAILABLE;
#else
using ComResult = std::int32_t;
// A class or interface identifier, laid out as the system's GUID.
struct ComGuid {
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::uint8_t data4[8];
};
using ComClassId = const ComGuid*;
using ComInterfaceId = const ComGuid*;
inline constexpr ComResult kComOk = 0;
inline constexpr ComResult kComInvalidPointer = static_cast<ComResult>(0x80004003u);
inline constexpr ComResult kComClassNotAvailable = static_cast<ComResult>(0x80040111u);
#endif

}  // namespace kel::module

#if defined(_WIN32)
// Exported by name and ordinal through the module's .def file.
#define KEL_COM_API
#define KEL_COM_CALL STDAPICALLTYPE
#else
#define KEL_COM_API __attribute__((visibility("default")))
#define KEL_COM_CALL
#endif

extern "C" {

// No class is served: *object is set to null and CLASS_E_CLASSNOTAVAILABLE is returned
// (E_POINTER when object itself is null).
KEL_COM_API kel::module::ComResult KEL_COM_CALL DllGetClassObject(
    kel::module::ComClassId classId, kel::module::ComInterfaceId interfaceId, void** object);
// S_OK: no object of the library is alive, ever.
KEL_COM_API kel::module::ComResult KEL_COM_CALL DllCanUnloadNow();
// Writes nothing, since there are no class factories to register, and returns S_OK. The type
// library is not registered.
KEL_COM_API kel::module::ComResult KEL_COM_CALL DllRegisterServer();
}

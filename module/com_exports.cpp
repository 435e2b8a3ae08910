// The COM entry points of a library without COM classes.
#include "module/com_entry.h"

using kel::module::ComClassId;
using kel::module::ComInterfaceId;
using kel::module::ComResult;

extern "C" KEL_COM_API ComResult KEL_COM_CALL DllGetClassObject(ComClassId /*classId*/,
                                                                ComInterfaceId /*interfaceId*/,
                                                                void** object) {
  // The check comes before the write below, which would otherwise go through a null pointer.
  if (object == nullptr) return kel::module::kComInvalidPointer;
  *object = nullptr;
  // Both ids are ignored, so each request that brings a valid pointer ends here with its output
  // already null.
  return kel::module::kComClassNotAvailable;
}

// No count is consulted: DllGetClassObject hands out no object that could keep the library loaded.
extern "C" KEL_COM_API ComResult KEL_COM_CALL DllCanUnloadNow() {
  return kel::module::kComOk;
}

extern "C" KEL_COM_API ComResult KEL_COM_CALL DllRegisterServer() {
  return kel::module::kComOk;
}

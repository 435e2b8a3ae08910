// The DLL's export table, its imports and its COM entry points, read through the loader and
// from the image the loader mapped.
#include <windows.h>

#include <gtest/gtest.h>
#include <objbase.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "library.h"

namespace {

using kel::wintest::exported;
using kel::wintest::library;

// A module handle is the address where the image is mapped. The image starts with the DOS header,
// whose e_lfanew is the offset from that address to the NT headers.
const IMAGE_NT_HEADERS* ntHeaders(HMODULE module) {
  const auto* base = reinterpret_cast<const unsigned char*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  return reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
}

// An RVA is an offset from the mapped base, so adding it gives a usable pointer without
// translating file sections. The pointer holds as long as the module stays loaded.
template <typename T>
const T* atRva(HMODULE module, DWORD rva) {
  return reinterpret_cast<const T*>(reinterpret_cast<const unsigned char*>(module) + rva);
}

struct Export {
  const char* name;
  WORD ordinal;
};
// The ordinals run from 1 to 7 without a gap. A new export also means changing the counts of 7 and
// the probe of ordinal 8 in the test below.
constexpr Export kExports[] = {
    {"KelSpeech", 1},
    {"KelSpeechFileDownload", 2},
    {"KelSoundRecorderStart", 3},
    {"KelSoundRecorderStop", 4},
    {"DllCanUnloadNow", 5},
    {"DllGetClassObject", 6},
    {"DllRegisterServer", 7},
};

// Checks both directions: the loader must find each listed name, and each name in the image's own
// export directory must be in the list.
TEST(WindowsExports, EachNameHasItsOrdinalAndNothingElseIsExported) {
  HMODULE module = library();
  for (const Export& e : kExports) {
    SCOPED_TRACE(e.name);
    FARPROC byName = ::GetProcAddress(module, e.name);
    // MAKEINTRESOURCEA passes the ordinal in place of the name pointer, which makes GetProcAddress
    // look up by number.
    FARPROC byOrdinal = ::GetProcAddress(module, MAKEINTRESOURCEA(e.ordinal));
    ASSERT_NE(byName, nullptr);
    EXPECT_EQ(byName, byOrdinal);
  }
  EXPECT_EQ(::GetProcAddress(module, MAKEINTRESOURCEA(8)), nullptr);
  EXPECT_EQ(::GetProcAddress(module, "DllUnregisterServer"), nullptr);

  const IMAGE_DATA_DIRECTORY& entry =
      ntHeaders(module)->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  ASSERT_NE(entry.VirtualAddress, 0u);
  const auto* directory = atRva<IMAGE_EXPORT_DIRECTORY>(module, entry.VirtualAddress);
  EXPECT_STREQ(atRva<char>(module, directory->Name), "TAVRIXKELDEDIVARER.dll");
  EXPECT_EQ(directory->Base, 1u);
  // As many functions as names means that no export is reachable by ordinal alone.
  EXPECT_EQ(directory->NumberOfFunctions, 7u);
  ASSERT_EQ(directory->NumberOfNames, 7u);
  const auto* names = atRva<DWORD>(module, directory->AddressOfNames);
  const auto* ordinals = atRva<WORD>(module, directory->AddressOfNameOrdinals);
  const auto* functions = atRva<DWORD>(module, directory->AddressOfFunctions);
  // names and ordinals run in parallel, while functions is indexed by the value found in ordinals.
  // That value doesn't include Base: DllCanUnloadNow is stored as 4, and 4 + 1 gives its ordinal
  // 5.
  for (DWORD i = 0; i < directory->NumberOfNames; ++i) {
    const std::string name = atRva<char>(module, names[i]);
    const auto match = std::find_if(std::begin(kExports), std::end(kExports),
                                    [&](const Export& e) { return name == e.name; });
    ASSERT_NE(match, std::end(kExports)) << name;
    EXPECT_EQ(ordinals[i] + directory->Base, match->ordinal) << name;
    // A forwarder's address lies inside the export directory.
    const DWORD address = functions[ordinals[i]];
    EXPECT_FALSE(address >= entry.VirtualAddress && address < entry.VirtualAddress + entry.Size)
        << name << " is a forwarder";
  }
}

TEST(WindowsExports, ImportsOnlySystemDlls) {
  // Entries must be in lower case, because the imported names are lowered before the lookup.
  const std::set<std::string> system = {"kernel32.dll", "user32.dll", "ws2_32.dll",
                                        "wininet.dll",  "winmm.dll",  "msvcrt.dll",
                                        "advapi32.dll", "ole32.dll",  "oleaut32.dll"};
  HMODULE module = library();
  const IMAGE_DATA_DIRECTORY& entry =
      ntHeaders(module)->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  ASSERT_NE(entry.VirtualAddress, 0u);
  std::vector<std::string> imported;
  // The import table carries no count; a descriptor whose Name is zero ends it.
  for (const auto* descriptor = atRva<IMAGE_IMPORT_DESCRIPTOR>(module, entry.VirtualAddress);
       descriptor->Name != 0; ++descriptor) {
    std::string name = atRva<char>(module, descriptor->Name);
    // The cast to unsigned char matters because tolower is undefined for negative values other
    // than EOF.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    imported.push_back(name);
  }
  // Without this check an empty list would pass the loop below without testing anything.
  EXPECT_FALSE(imported.empty());
  for (const std::string& name : imported) EXPECT_TRUE(system.count(name) == 1) << name;
}

TEST(WindowsComEntryPoints, ServeNoClassAndRegisterNothing) {
  using GetClassObject = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
  using NoArguments = HRESULT(STDAPICALLTYPE*)();
  auto getClassObject = exported<GetClassObject>("DllGetClassObject");
  auto canUnloadNow = exported<NoArguments>("DllCanUnloadNow");
  auto registerServer = exported<NoArguments>("DllRegisterServer");

  const CLSID someClass = {
      0x6B1E3F0A, 0x2C47, 0x4D8E, {0x9A, 0x35, 0x7F, 0x0C, 0x1D, 0x2E, 0x4B, 0x59}};
  const IID* interfaces[] = {&IID_IClassFactory, &IID_IUnknown};
  for (const IID* interfaceId : interfaces) {
    int placeholder = 0;
    // Starts out non-null, so the nullptr check after the call proves that the function cleared
    // the pointer on failure, as COM requires.
    void* object = &placeholder;
    EXPECT_EQ(getClassObject(someClass, *interfaceId, &object), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(object, nullptr);
  }
  EXPECT_EQ(getClassObject(someClass, IID_IClassFactory, nullptr), E_POINTER);
  // S_OK tells COM that the DLL may be unloaded; the failed class requests above must not have
  // left anything that keeps it in use.
  EXPECT_EQ(canUnloadNow(), S_OK);

  // Registering writes no class and no type library.
  auto subkeys = [](const wchar_t* path) {
    HKEY key = nullptr;
    // Returns -1 for a key that can't be opened, which keeps a missing key apart from one with no
    // subkeys, counted as 0.
    if (::RegOpenKeyExW(HKEY_CLASSES_ROOT, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return -1L;
    DWORD count = 0;
    ::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr);
    ::RegCloseKey(key);
    return static_cast<long>(count);
  };
  // The counts are taken before registering, so classes already on the machine don't matter; only
  // a change in number fails the test.
  const long classesBefore = subkeys(L"CLSID");
  const long typeLibrariesBefore = subkeys(L"TypeLib");
  EXPECT_EQ(registerServer(), S_OK);
  EXPECT_EQ(subkeys(L"CLSID"), classesBefore);
  EXPECT_EQ(subkeys(L"TypeLib"), typeLibrariesBefore);
  // The key name spells the same GUID as someClass, and -1 means that no such key could be opened.
  EXPECT_EQ(subkeys(L"TypeLib\\{6B1E3F0A-2C47-4D8E-9A35-7F0C1D2E4B59}"), -1);
  EXPECT_EQ(canUnloadNow(), S_OK);
}

}  // namespace

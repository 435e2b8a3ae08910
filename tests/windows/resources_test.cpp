// The DLL's resources through the Windows APIs: string 101, the version block and the type
// library, all in U.S. English.
#include <windows.h>

#include <gtest/gtest.h>
#include <oleauto.h>
#include <winver.h>

#include <map>
#include <string>
#include <vector>

#include "library.h"

namespace {

using kel::wintest::library;
using kel::wintest::libraryPath;

constexpr LANGID kUsEnglish = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
// The sublanguage sits above the 10 bits of the primary language: 1 << 10 | 9 is 0x0409.
static_assert(kUsEnglish == 0x0409);

// Every (type, name, language) of the module's resources.
struct ResourceEntry {
  std::wstring type;
  std::wstring name;
  LANGID language;
};

// A resource id is either a small integer stored in the pointer itself, which must not be
// dereferenced, or a real string. Integers become "#6" and the like, and strings are copied, so an
// entry does not depend on the callback's pointers.
std::wstring idText(LPCWSTR id) {
  return IS_INTRESOURCE(id) ? L"#" + std::to_wstring(reinterpret_cast<ULONG_PTR>(id))
                            : std::wstring(id);
}

// The innermost of three nested enumerations: types call onType, which lists names through onName,
// which lists languages here. The LONG_PTR carries the address of the caller's vector through all
// three levels, and TRUE keeps an enumeration going.
BOOL CALLBACK onLanguage(HMODULE, LPCWSTR type, LPCWSTR name, WORD language, LONG_PTR list) {
  reinterpret_cast<std::vector<ResourceEntry>*>(list)->push_back(
      {idText(type), idText(name), language});
  return TRUE;
}
BOOL CALLBACK onName(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR list) {
  ::EnumResourceLanguagesW(module, type, name, onLanguage, list);
  // The result of the inner enumeration is not passed on, so trouble with one name does not end
  // the walk over the others.
  return TRUE;
}
BOOL CALLBACK onType(HMODULE module, LPWSTR type, LONG_PTR list) {
  ::EnumResourceNamesW(module, type, onName, list);
  return TRUE;
}

TEST(WindowsResources, StringTableVersionAndTypeLibraryAllInUsEnglish) {
  std::vector<ResourceEntry> entries;
  ASSERT_TRUE(::EnumResourceTypesW(library(), onType, reinterpret_cast<LONG_PTR>(&entries)));
  std::map<std::wstring, std::wstring> found;  // type -> name
  for (const ResourceEntry& entry : entries) {
    EXPECT_EQ(entry.language, kUsEnglish) << std::string(entry.type.begin(), entry.type.end());
    found[entry.type] = entry.name;
  }
  // Strings are stored in blocks of 16, numbered from 1: string 101 is in block 101 / 16 + 1 = 7.
  // Comparing whole maps makes an unexpected type fail as surely as a missing one.
  const std::map<std::wstring, std::wstring> expected = {
      {L"#6", L"#7"},   // RT_STRING: the block of strings 96 to 111
      {L"#16", L"#1"},  // RT_VERSION
      {L"TYPELIB", L"#1"},
  };
  EXPECT_EQ(found, expected);
}

TEST(WindowsResources, String101IsTheStartupMessage) {
  wchar_t text[256] = {};
  const int length = ::LoadStringW(library(), 101, text, 256);
  // LoadStringW returns the characters copied without the terminator, or 0 when there is no such
  // string, so a missing string compares as empty text.
  EXPECT_EQ(std::wstring(text, length), L"Windows sockets initialization failed.");
  // The neighbours share the block with 101, where an absent string is an empty slot that loads as
  // 0 characters.
  EXPECT_EQ(::LoadStringW(library(), 100, text, 256), 0);
  EXPECT_EQ(::LoadStringW(library(), 102, text, 256), 0);
}

TEST(WindowsResources, VersionBlock) {
  const std::wstring path = libraryPath();
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  // VerQueryValueW hands out pointers into this buffer, so it must outlive them all and none of
  // them is freed.
  std::vector<unsigned char> block(size);
  ASSERT_TRUE(::GetFileVersionInfoW(path.c_str(), 0, size, block.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  ASSERT_EQ(length, sizeof *fixed);
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  // Each half holds two 16-bit numbers, high word first: 0x00010000 is 1.0 and 0x00000001 is 0.1,
  // together the "1, 0, 0, 1" of the string values below.
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0x00000001u);
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0x00000001u);
  EXPECT_EQ(fixed->dwFileFlagsMask, 0x3Fu);
  // The mask above says which flag bits are meaningful; none of those is set.
  EXPECT_EQ(fixed->dwFileFlags, 0u);
  EXPECT_EQ(fixed->dwFileOS, 0x4u);
  // Type 2 is VFT_DLL.
  EXPECT_EQ(fixed->dwFileType, 2u);

  WORD* translation = nullptr;
  ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                               reinterpret_cast<void**>(&translation), &length));
  // Four bytes are exactly one pair of WORDs, language and code page. In hexadecimal 1200 is 04B0,
  // so the pair spells the 040904B0 in the string keys below.
  ASSERT_EQ(length, 4u);
  EXPECT_EQ(translation[0], 0x0409);
  EXPECT_EQ(translation[1], 1200);

  const std::pair<const wchar_t*, const wchar_t*> values[] = {
      {L"CompanyName", L""},
      {L"FileDescription", L"TavrixKelDedivArer DLL"},
      {L"FileVersion", L"1, 0, 0, 1"},
      {L"InternalName", L"TavrixKelDedivArer"},
      {L"LegalTrademarks", L""},
      {L"OLESelfRegister", L""},
      {L"OriginalFilename", L"TavrixKelDedivArer.DLL"},
      {L"ProductName", L"TavrixKelDedivArer Dynamic Link Library"},
      {L"ProductVersion", L"1, 0, 0, 1"},
  };
  for (const auto& [name, value] : values) {
    const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    wchar_t* text = nullptr;
    length = 0;
    ASSERT_TRUE(
        ::VerQueryValueW(block.data(), key.c_str(), reinterpret_cast<void**>(&text), &length))
        << std::string(key.begin(), key.end());
    // A length of 0 means there is no text to take, so the pointer is left unread.
    const std::wstring got = length == 0 ? std::wstring() : std::wstring(text);
    EXPECT_EQ(got, value) << std::string(key.begin(), key.end());
  }
  wchar_t* copyright = nullptr;
  ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\StringFileInfo\\040904B0\\LegalCopyright",
                               reinterpret_cast<void**>(&copyright), &length));
  // The length counts the terminator, so more than 1 means at least one character. The wording
  // itself is not pinned.
  EXPECT_GT(length, 1u);
}

// GUIDs of the records the type library compiler writes into every library it makes (its
// version, the time and its command line); the library declares no custom data of its own.
bool isCompilerRecord(const GUID& guid) {
  // The three GUIDs differ only in Data1; Data4 is not compared.
  return guid.Data2 == 0x517C && guid.Data3 == 0x11D1 &&
         (guid.Data1 == 0xDE77BA63 || guid.Data1 == 0xDE77BA64 || guid.Data1 == 0xDE77BA65);
}

TEST(WindowsResources, TypeLibraryIsEmptyWithItsIdentity) {
  ASSERT_NE(::FindResourceExW(library(), L"TYPELIB", MAKEINTRESOURCEW(1), kUsEnglish), nullptr);
  // S_OK, not just success: S_FALSE would mean that COM was already initialised on this thread.
  // The inner block ends before CoUninitialize, with its interfaces released.
  ASSERT_EQ(::CoInitialize(nullptr), S_OK);
  {
    ITypeLib* typeLibrary = nullptr;
    // REGKIND_NONE loads the library without registering it, so the test leaves the registry
    // alone.
    ASSERT_EQ(::LoadTypeLibEx(libraryPath().c_str(), REGKIND_NONE, &typeLibrary), S_OK);
    EXPECT_EQ(typeLibrary->GetTypeInfoCount(), 0u);

    TLIBATTR* attributes = nullptr;
    ASSERT_EQ(typeLibrary->GetLibAttr(&attributes), S_OK);
    const GUID expected = {
        0x6B1E3F0A, 0x2C47, 0x4D8E, {0x9A, 0x35, 0x7F, 0x0C, 0x1D, 0x2E, 0x4B, 0x59}};
    EXPECT_TRUE(::IsEqualGUID(attributes->guid, expected));
    EXPECT_EQ(attributes->lcid, 0x0409u);
    EXPECT_EQ(attributes->syskind, SYS_WIN32);
    EXPECT_EQ(attributes->wMajorVerNum, 1);
    EXPECT_EQ(attributes->wMinorVerNum, 0);
    // The attributes belong to the type library and go back through it, before its own Release.
    typeLibrary->ReleaseTLibAttr(attributes);

    BSTR name = nullptr;
    BSTR documentation = nullptr;
    // Starts at 1 so that the 0 expected below must have been written by the call.
    DWORD helpContext = 1;
    BSTR helpFile = nullptr;
    // Index -1 asks about the library itself instead of one of its types. The strings become the
    // caller's to free, and SysFreeString accepts the null ones.
    ASSERT_EQ(typeLibrary->GetDocumentation(-1, &name, &documentation, &helpContext, &helpFile),
              S_OK);
    EXPECT_EQ(std::wstring(name), L"TavrixKelDedivArer");
    EXPECT_EQ(documentation, nullptr);
    EXPECT_EQ(helpFile, nullptr);
    EXPECT_EQ(helpContext, 0u);
    ::SysFreeString(name);
    ::SysFreeString(documentation);
    ::SysFreeString(helpFile);

    ITypeLib2* typeLibrary2 = nullptr;
    ASSERT_EQ(typeLibrary->QueryInterface(IID_ITypeLib2, reinterpret_cast<void**>(&typeLibrary2)),
              S_OK);
    CUSTDATA custom{};
    // Fills an array the caller owns, which ClearCustData frees along with its values.
    ASSERT_EQ(typeLibrary2->GetAllCustData(&custom), S_OK);
    for (DWORD i = 0; i < custom.cCustData; ++i) {
      EXPECT_TRUE(isCompilerRecord(custom.prgCustData[i].guid)) << "custom data " << i;
    }
    ::ClearCustData(&custom);
    typeLibrary2->Release();
    typeLibrary->Release();
  }
  ::CoUninitialize();
}

}  // namespace

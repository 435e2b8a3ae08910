// The built shared library: its dynamic symbol table holds exactly the seven names of the
// interface, and the COM entry points answer as a library that serves no class.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "module/com_entry.h"
#include "support/wide.h"

namespace {

// The names of the defined global and weak symbols in the ELF file's dynamic symbol table.
template <typename Header, typename Section, typename Symbol>
std::set<std::string> definedDynamicSymbols(const std::string& image) {
  // Offsets are 64-bit in a 64-bit file, whatever the size of this system's size_t.
  auto at = [&](std::uint64_t offset, std::uint64_t size) {
    if (offset > image.size() || size > image.size() - offset) {
      throw std::runtime_error("truncated ELF file");
    }
    return image.data() + static_cast<std::size_t>(offset);
  };
  Header header;
  std::memcpy(&header, at(0, sizeof header), sizeof header);
  std::set<std::string> names;
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    Section table;
    std::memcpy(&table, at(header.e_shoff + i * header.e_shentsize, sizeof table), sizeof table);
    if (table.sh_type != SHT_DYNSYM) continue;
    Section strings;
    std::memcpy(&strings, at(header.e_shoff + table.sh_link * header.e_shentsize, sizeof strings),
                sizeof strings);
    const char* text = at(strings.sh_offset, strings.sh_size);
    for (std::size_t k = 1; k < table.sh_size / sizeof(Symbol); ++k) {
      Symbol symbol;
      std::memcpy(&symbol, at(table.sh_offset + k * sizeof symbol, sizeof symbol), sizeof symbol);
      const unsigned binding = symbol.st_info >> 4;  // ELF32_ST_BIND and ELF64_ST_BIND agree
      if (symbol.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK)) continue;
      if (symbol.st_name >= strings.sh_size) throw std::runtime_error("bad symbol name");
      names.insert(text + symbol.st_name);
    }
  }
  return names;
}

std::set<std::string> exportedNames(const std::string& image) {
  if (image.size() < EI_NIDENT || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0) {
    throw std::runtime_error("not an ELF file");
  }
  if (image[EI_CLASS] == ELFCLASS64) {
    return definedDynamicSymbols<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(image);
  }
  return definedDynamicSymbols<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(image);
}

TEST(ModuleExports, DynamicSymbolTableHoldsExactlyTheInterface) {
  const std::set<std::string> expected = {
      "KelSpeech",       "KelSpeechFileDownload", "KelSoundRecorderStart", "KelSoundRecorderStop",
      "DllCanUnloadNow", "DllGetClassObject",     "DllRegisterServer"};
  EXPECT_EQ(exportedNames(kel::test::readFile(KEL_LIBRARY_FILE)), expected);
}

TEST(ModuleExports, ComEntryPointsServeNoClass) {
  using kel::module::ComGuid;
  const ComGuid unknownInterface = {0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  const ComGuid classFactory = {1, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  const ComGuid someClass = {
      0x6B1E3F0A, 0x2C47, 0x4D8E, {0x9A, 0x35, 0x7F, 0x0C, 0x1D, 0x2E, 0x4B, 0x59}};
  struct Case {
    const ComGuid* classId;
    const ComGuid* interfaceId;
  };
  const Case cases[] = {
      {&someClass, &classFactory}, {&someClass, &unknownInterface}, {&classFactory, &classFactory}};
  for (const Case& c : cases) {
    int placeholder = 0;
    void* object = &placeholder;
    EXPECT_EQ(DllGetClassObject(c.classId, c.interfaceId, &object),
              static_cast<std::int32_t>(0x80040111u));
    EXPECT_EQ(object, nullptr);
  }
  EXPECT_EQ(DllGetClassObject(&someClass, &classFactory, nullptr),
            static_cast<std::int32_t>(0x80004003u));
  EXPECT_EQ(DllCanUnloadNow(), 0);
  EXPECT_EQ(DllRegisterServer(), 0);
  EXPECT_EQ(DllCanUnloadNow(), 0);
}

}  // namespace

// The built shared library: its dynamic symbol table holds exactly the seven names of the
// interface under the library's version node, the header carries the project's version, and the
// COM entry points answer as a library that serves no class.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "kel.h"
#include "module/com_entry.h"
#include "support/wide.h"

namespace {

// What the ELF file's dynamic symbol table offers: each defined global or weak symbol with the
// name of its version node, and the version nodes the file defines (the SONAME's base entry
// aside). The linker also enters each node as an absolute symbol of its own name; those are the
// nodes, not interface, and are left out of the symbols.
struct DynamicInterface {
  std::map<std::string, std::string> symbols;  // name -> version node, "" when unversioned
  std::set<std::string> versionNodes;
};

template <typename Header, typename Section, typename Symbol, typename Verdef, typename Verdaux>
DynamicInterface definedDynamicSymbols(const std::string& image) {
  // Offsets are 64-bit in a 64-bit file, whatever the size of this system's size_t.
  auto at = [&](std::uint64_t offset, std::uint64_t size) {
    if (offset > image.size() || size > image.size() - offset) {
      throw std::runtime_error("truncated ELF file");
    }
    return image.data() + static_cast<std::size_t>(offset);
  };
  auto read = [&]<typename T>(std::uint64_t offset, T& into) {
    std::memcpy(&into, at(offset, sizeof into), sizeof into);
  };
  Header header;
  read(0, header);
  auto section = [&](std::size_t index) {
    Section table;
    read(header.e_shoff + index * header.e_shentsize, table);
    return table;
  };
  auto name = [&](const Section& strings, std::uint64_t offset) {
    if (offset >= strings.sh_size) throw std::runtime_error("bad name");
    return std::string(at(strings.sh_offset + offset, 1));
  };

  std::optional<Section> symbols, versions, definitions;
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    const Section table = section(i);
    if (table.sh_type == SHT_DYNSYM) symbols = table;
    if (table.sh_type == SHT_GNU_versym) versions = table;
    if (table.sh_type == SHT_GNU_verdef) definitions = table;
  }
  if (!symbols) throw std::runtime_error("no dynamic symbol table");

  DynamicInterface found;
  std::map<unsigned, std::string> nodeByIndex;
  if (definitions) {
    const Section strings = section(definitions->sh_link);
    std::uint64_t offset = definitions->sh_offset;
    for (std::uint64_t k = 0; k < definitions->sh_info; ++k) {
      Verdef definition;
      read(offset, definition);
      Verdaux first;
      read(offset + definition.vd_aux, first);
      if (!(definition.vd_flags & VER_FLG_BASE)) {
        nodeByIndex[definition.vd_ndx] = name(strings, first.vda_name);
        found.versionNodes.insert(nodeByIndex[definition.vd_ndx]);
      }
      if (definition.vd_next == 0) break;
      offset += definition.vd_next;
    }
  }

  const Section strings = section(symbols->sh_link);
  for (std::size_t k = 1; k < symbols->sh_size / sizeof(Symbol); ++k) {
    Symbol symbol;
    read(symbols->sh_offset + k * sizeof symbol, symbol);
    const unsigned binding = symbol.st_info >> 4;  // ELF32_ST_BIND and ELF64_ST_BIND agree
    if (symbol.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK)) continue;
    const std::string symbolName = name(strings, symbol.st_name);
    std::string node;
    if (versions) {
      std::uint16_t index = 0;
      read(versions->sh_offset + k * sizeof index, index);
      const auto known = nodeByIndex.find(index & 0x7fffu);
      if (known != nodeByIndex.end()) node = known->second;
    }
    if (symbol.st_shndx == SHN_ABS && node == symbolName) continue;
    found.symbols[symbolName] = node;
  }
  return found;
}

DynamicInterface exportedInterface(const std::string& image) {
  if (image.size() < EI_NIDENT || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0) {
    throw std::runtime_error("not an ELF file");
  }
  if (image[EI_CLASS] == ELFCLASS64) {
    return definedDynamicSymbols<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym, Elf64_Verdef, Elf64_Verdaux>(
        image);
  }
  return definedDynamicSymbols<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym, Elf32_Verdef, Elf32_Verdaux>(
      image);
}

// Exactly the seven names, each under the one version node named after the SONAME's number.
TEST(ModuleExports, DynamicSymbolTableHoldsExactlyTheVersionedInterface) {
  const std::string node = "TAVRIXKELDEDIVARER_" + std::to_string(KEL_VERSION_MAJOR);
  const std::map<std::string, std::string> expected = {{"KelSpeech", node},
                                                       {"KelSpeechFileDownload", node},
                                                       {"KelSoundRecorderStart", node},
                                                       {"KelSoundRecorderStop", node},
                                                       {"DllCanUnloadNow", node},
                                                       {"DllGetClassObject", node},
                                                       {"DllRegisterServer", node}};
  const DynamicInterface found = exportedInterface(kel::test::readFile(KEL_LIBRARY_FILE));
  EXPECT_EQ(found.symbols, expected);
  EXPECT_EQ(found.versionNodes, std::set<std::string>{node});
}

// The header's version is the project's: the one CMake gives the library, its SONAME, its
// CMake package and its pkg-config file.
TEST(ModuleVersion, HeaderCarriesTheProjectVersion) {
  EXPECT_EQ(KEL_VERSION_MAJOR, KEL_PROJECT_VERSION_MAJOR);
  EXPECT_EQ(KEL_VERSION_MINOR, KEL_PROJECT_VERSION_MINOR);
  EXPECT_EQ(KEL_VERSION_PATCH, KEL_PROJECT_VERSION_PATCH);
  EXPECT_STREQ(KEL_VERSION_STRING, KEL_PROJECT_VERSION);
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

/*
 * Finds matching symbols by giving libdwfl the maps text as its list of modules and walking these
 * twice. The first pass, ShareContext, puts the OpenContext in each module's user data. The
 * second, CollectSymbols, asks for the symbol tables, which makes libdwfl call FindElf, and that
 * opens the file through OpenMappedFile. The order matters, because FindElf opens nothing without
 * its context. Refusals gather in the context and matches in the scan that FindSymbols returns.
 */
#include "tools/memgaze/Symbols.h"

#include <elfutils/libdwfl.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "tools/memgaze/MappedFile.h"

namespace memgaze {
namespace {

struct DwflEnd {
  void operator()(Dwfl* dwfl) const { dwfl_end(dwfl); }
};
struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// What the module callbacks share; each module's user data points at it.
struct OpenContext {
  int root;
  std::map<std::string, FileIdentity> identities;  // by mapped path
  std::map<std::string, std::string> notRead;      // path, reason
};

int FindElf(Dwfl_Module*, void** userData, const char* moduleName, Dwarf_Addr, char** fileName, Elf** elf) {
  *elf = nullptr;
  auto* context = static_cast<OpenContext*>(*userData);
  if (context == nullptr || moduleName == nullptr || moduleName[0] != '/') return -1;
  // Only a path from the parsed maps has a device and inode to check the opened file against; a
  // module without them gets no file.
  auto identity = context->identities.find(moduleName);
  if (identity == context->identities.end()) return -1;
  auto fd = OpenMappedFile(context->root, moduleName, identity->second);
  if (!fd) {
    // Keyed by path, so a refused file is listed once, with its first reason, and the list comes
    // out in path order.
    context->notRead.emplace(moduleName, RefusalText(fd.status()));
    return -1;
  }
  *fileName = ::strdup(moduleName);
  return fd->release();  // libdwfl owns it from here
}

// Separate debug files are not looked for: the standard search opens paths
// it makes up without the checks the mapped files get.
int NoDebuginfo(Dwfl_Module*, void**, const char*, Dwarf_Addr, const char*, const char*, GElf_Word, char**) {
  return -1;
}

const Dwfl_Callbacks kCallbacks = {
    .find_elf = FindElf,
    .find_debuginfo = NoDebuginfo,
    .section_address = dwfl_offline_section_address,
    .debuginfo_path = nullptr,
};

int ShareContext(Dwfl_Module*, void** userData, const char*, Dwarf_Addr, void* context) {
  *userData = context;
  return DWARF_CB_OK;
}

struct Collector {
  const Pattern* pattern;
  std::vector<SymbolHit>* symbols;
};

int CollectSymbols(Dwfl_Module* module, void**, const char* moduleName, Dwarf_Addr, void* argument) {
  auto* collector = static_cast<Collector*>(argument);
  int count = dwfl_module_getsymtab(module);
  // Index 0 is ELF's reserved null symbol. When no symbol table can be had the count is -1, and
  // the loop does not run.
  for (int index = 1; index < count; ++index) {
    GElf_Sym symbol;
    GElf_Addr address = 0;
    GElf_Word section = 0;
    const char* name = dwfl_module_getsym_info(module, index, &symbol, &address, &section, nullptr, nullptr);
    // An undefined symbol only refers to a definition elsewhere, so it has no address of its own
    // in this module.
    if (name == nullptr || name[0] == '\0' || section == SHN_UNDEF) continue;
    std::uint8_t type = GELF_ST_TYPE(symbol.st_info);
    if (type == STT_SECTION || type == STT_FILE) continue;
    std::string text(name);
    if (!collector->pattern->matches(text)) continue;
    collector->symbols->push_back(SymbolHit{address, symbol.st_size, type, std::move(text), moduleName});
  }
  return DWARF_CB_OK;
}

std::map<std::string, FileIdentity> IdentitiesOf(const std::vector<kestrom::MapEntry>& maps) {
  std::map<std::string, FileIdentity> identities;
  for (const kestrom::MapEntry& entry : maps) {
    // Names such as [heap] and [stack] stand for no file.
    if (entry.path.empty() || entry.path.front() != '/') continue;
    // A file is often mapped in several pieces, and emplace keeps the identity from the first.
    // makedev joins major and minor into the dev_t form that fstat reports, so that the two can be
    // compared.
    identities.emplace(entry.path, FileIdentity{makedev(entry.devMajor, entry.devMinor), entry.inode});
  }
  return identities;
}

}  // namespace

SymbolScan FindSymbols(std::string_view mapsText, const std::vector<kestrom::MapEntry>& maps, int root,
                       const Pattern& pattern) {
  SymbolScan scan;
  if (mapsText.empty()) return scan;
  std::unique_ptr<Dwfl, DwflEnd> dwfl(dwfl_begin(&kCallbacks));
  std::string text(mapsText);  // fmemopen wants a buffer of its own
  std::unique_ptr<std::FILE, FileClose> stream(::fmemopen(text.data(), text.size(), "r"));
  if (!dwfl || !stream) return scan;
  dwfl_report_begin(dwfl.get());
  int reported = dwfl_linux_proc_maps_report(dwfl.get(), stream.get());
  dwfl_report_end(dwfl.get(), nullptr, nullptr);
  if (reported != 0) return scan;

  OpenContext context{root, IdentitiesOf(maps), {}};
  dwfl_getmodules(dwfl.get(), ShareContext, &context, 0);
  Collector collector{&pattern, &scan.symbols};
  dwfl_getmodules(dwfl.get(), CollectSymbols, &collector, 0);

  // The comparison follows SymbolHit's member order: address, size, type, name, module.
  // std::unique drops only equal neighbours, so the sort must come first.
  std::sort(scan.symbols.begin(), scan.symbols.end());
  scan.symbols.erase(std::unique(scan.symbols.begin(), scan.symbols.end()), scan.symbols.end());
  for (auto& [path, reason] : context.notRead) scan.notRead.push_back(FileNotRead{path, std::move(reason)});
  return scan;
}

}  // namespace memgaze

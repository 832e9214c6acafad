#include "platform/calyxon/KvSymbolication.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwelf.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <optional>
#include <unordered_map>

#include "platform/calyxon/KvSymbolTableLookup.h"
#include "platform/kestrom/ElfFiles.h"
#include "platform/sys/ScopedFd.h"

namespace {

using kestrom::DwflPtr;
using kestrom::ElfPtr;

bool IsAbsolute(const std::string& path) {
  return !path.empty() && path[0] == '/';
}

// A file opened for reading symbols: a regular ELF file, checked once.
struct OpenedElf {
  ScopedFd fd;
  ElfPtr elf;
  struct stat st {};
};

// Opens path without blocking on FIFOs or devices and refuses anything but a
// regular ELF file on a real file system.
std::optional<OpenedElf> OpenElf(const std::string& path) {
  if (!IsAbsolute(path)) return std::nullopt;
  ScopedFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  OpenedElf opened;
  if (fstat(fd.get(), &opened.st) != 0 || !S_ISREG(opened.st.st_mode)) return std::nullopt;
  // /proc and /sys show "regular" files that are no files (/proc/kcore is an
  // ELF core of all memory); a report naming them gets nothing.
  struct statfs fs;
  if (fstatfs(fd.get(), &fs) != 0 || fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC)
    return std::nullopt;
  opened.elf = kestrom::ElfOfFile(fd.get());
  if (!opened.elf || elf_kind(opened.elf.get()) != ELF_K_ELF) return std::nullopt;
  opened.fd = std::move(fd);
  return opened;
}

std::optional<KvUuid> BuildIdUuid(Elf* elf) {
  std::optional<kestrom::BuildId> id = kestrom::BuildIdOfElf(elf);
  if (!id) return std::nullopt;
  return KvUuid::FromBuildId(id->data(), id->size());
}

// Whether an opened file is the image the UUID names.
bool Matches(const OpenedElf& opened, const std::string& path, const KvUuid& uuid, bool* hasBuildId) {
  if (auto id = BuildIdUuid(opened.elf.get())) {
    if (hasBuildId) *hasBuildId = true;
    return *id == uuid;
  }
  if (hasBuildId) *hasBuildId = false;
  return uuid.namesFileWithoutBuildId(path, opened.st);
}

bool HasDebugInfo(Elf* elf) {
  std::size_t shstrndx = 0;
  if (elf_getshdrstrndx(elf, &shstrndx) != 0) return false;
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr || shdr.sh_type == SHT_NOBITS) continue;
    const char* name = elf_strptr(elf, shstrndx, shdr.sh_name);
    if (name && (std::strcmp(name, ".debug_info") == 0 || std::strcmp(name, ".zdebug_info") == 0))
      return true;
  }
  return false;
}

std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> AllocatedSections(Elf* elf) {
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> out;
  std::size_t shstrndx = 0;
  if (elf_getshdrstrndx(elf, &shstrndx) != 0) return out;
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr || !(shdr.sh_flags & SHF_ALLOC)) continue;
    const char* name = elf_strptr(elf, shstrndx, shdr.sh_name);
    if (name && *name) out.emplace(name, std::make_pair(shdr.sh_addr, shdr.sh_size));
  }
  return out;
}

std::string HexOf(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xf]);
  }
  return out;
}

bool IsDebugFileFor(const std::string& path, const KvUuid& uuid) {
  auto opened = OpenElf(path);
  if (!opened) return false;
  auto id = BuildIdUuid(opened->elf.get());
  return id && *id == uuid;
}

// ROOT/.build-id/xx/rest.debug: rest starts with the other 15 bytes of the
// UUID (the build-id may be longer than the UUID keeps).
std::optional<std::string> FindInRoot(const std::string& root, const KvUuid& uuid) {
  const auto& b = uuid.bytes();
  const std::string dir = root + "/.build-id/" + HexOf(b.data(), 1);
  const std::string prefix = HexOf(b.data() + 1, b.size() - 1);
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> candidates;
  while (dirent* entry = readdir(d)) {
    std::string name = entry->d_name;
    if (name.size() > prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0 &&
        name.compare(name.size() - 6, 6, ".debug") == 0) {
      candidates.push_back(dir + "/" + name);
    }
  }
  closedir(d);
  std::sort(candidates.begin(), candidates.end());
  for (const std::string& candidate : candidates) {
    if (IsDebugFileFor(candidate, uuid)) return candidate;
  }
  return std::nullopt;
}

// The name and CRC32 that a stripped file's .gnu_debuglink gives its debug
// file. A name with a slash is refused: the section is the file's own text,
// and a debug file is only ever looked for by its plain name.
struct DebugLink {
  std::string name;
  std::uint32_t crc = 0;
};
std::optional<DebugLink> DebugLinkOf(Elf* elf) {
  GElf_Word crc = 0;
  const char* name = dwelf_elf_gnu_debuglink(elf, &crc);
  if (name == nullptr || *name == '\0' || std::strchr(name, '/') != nullptr || std::strcmp(name, ".") == 0 ||
      std::strcmp(name, "..") == 0) {
    return std::nullopt;
  }
  return DebugLink{name, crc};
}

// The CRC32 of a whole regular ELF file, as .gnu_debuglink records it.
std::optional<std::uint32_t> FileCrc32(const std::string& path) {
  auto opened = OpenElf(path);
  if (!opened) return std::nullopt;
  uLong crc = crc32(0L, Z_NULL, 0);
  std::vector<unsigned char> buffer(1 << 16);
  for (off_t at = 0;;) {
    const ssize_t n = pread(opened->fd.get(), buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    crc = crc32(crc, buffer.data(), static_cast<uInt>(n));
    at += n;
  }
  return static_cast<std::uint32_t>(crc);
}

// The first place of the debug link whose file has the recorded CRC.
std::optional<std::string> FindByDebugLink(const std::string& mainPath, const DebugLink& link,
                                           const std::vector<std::string>& roots) {
  for (const std::string& candidate : KvDebugLinkPlaces(mainPath, link.name, roots)) {
    if (candidate == mainPath) continue;  // a file is never its own debug file
    if (FileCrc32(candidate) == link.crc) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> AttributeString(Dwarf_Die* die, unsigned int name) {
  Dwarf_Attribute attr;
  if (dwarf_attr_integrate(die, name, &attr) == nullptr) return std::nullopt;
  const char* text = dwarf_formstring(&attr);
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> FunctionName(Dwarf_Die* die) {
  if (auto linkage = AttributeString(die, DW_AT_linkage_name)) return KvDemangle(linkage->c_str());
  if (auto linkage = AttributeString(die, DW_AT_MIPS_linkage_name)) return KvDemangle(linkage->c_str());
  return AttributeString(die, DW_AT_name);
}

// A symbol table name without its version ("realpath@@GLIBC_2.3"), demangled.
std::string SymbolTableName(const char* name) {
  std::string plain(name);
  if (std::size_t at = plain.find('@'); at != std::string::npos && at > 0) plain.resize(at);
  return KvDemangle(plain.c_str());
}

// ---- PLT entries ----

// One entry of a procedure linkage table: the system's tools name it after
// the function it jumps to, "name@plt".
struct PltEntry {
  std::uint64_t start = 0;  // ELF address
  std::uint64_t size = 0;
  std::string name;
};

struct Section {
  std::string name;
  GElf_Shdr header{};
  Elf_Scn* scn = nullptr;
};

std::vector<Section> SectionsOf(Elf* elf) {
  std::vector<Section> out;
  std::size_t shstrndx = 0;
  if (elf_getshdrstrndx(elf, &shstrndx) != 0) return out;
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
    Section section;
    section.scn = scn;
    if (gelf_getshdr(scn, &section.header) == nullptr) continue;
    const char* name = elf_strptr(elf, shstrndx, section.header.sh_name);
    section.name = name ? name : "";
    out.push_back(std::move(section));
  }
  return out;
}

// The dynamic symbol each GOT slot is relocated to, from the relocation
// sections (.rela.plt's jump slots, .rela.dyn's GOT entries), and the jump
// slots in their order.
struct GotNames {
  std::map<std::uint64_t, std::string> bySlot;
  std::vector<std::string> jumpSlots;
};

GotNames ReadGotNames(Elf* elf, const std::vector<Section>& sections) {
  GotNames names;
  for (const Section& section : sections) {
    if (section.header.sh_type != SHT_RELA && section.header.sh_type != SHT_REL) continue;
    Elf_Scn* symbols = elf_getscn(elf, section.header.sh_link);
    GElf_Shdr symbolHeader;
    Elf_Data* relocations = elf_getdata(section.scn, nullptr);
    Elf_Data* symbolData = symbols ? elf_getdata(symbols, nullptr) : nullptr;
    if (!relocations || !symbolData || gelf_getshdr(symbols, &symbolHeader) == nullptr) continue;
    const bool jumpSlots = section.name == ".rela.plt" || section.name == ".rel.plt";
    std::size_t entrySize = section.header.sh_entsize;
    if (entrySize == 0) continue;
    for (std::size_t i = 0; i < section.header.sh_size / entrySize; ++i) {
      std::uint64_t offset = 0, info = 0;
      if (section.header.sh_type == SHT_RELA) {
        GElf_Rela rela;
        if (gelf_getrela(relocations, static_cast<int>(i), &rela) == nullptr) break;
        offset = rela.r_offset;
        info = rela.r_info;
      } else {
        GElf_Rel rel;
        if (gelf_getrel(relocations, static_cast<int>(i), &rel) == nullptr) break;
        offset = rel.r_offset;
        info = rel.r_info;
      }
      GElf_Sym sym;
      std::size_t index = GELF_R_SYM(info);
      const char* name = nullptr;
      if (index != 0 && gelf_getsym(symbolData, static_cast<int>(index), &sym) != nullptr)
        name = elf_strptr(elf, symbolHeader.sh_link, sym.st_name);
      std::string text = name ? name : "";
      if (jumpSlots) names.jumpSlots.push_back(text);
      if (!text.empty()) names.bySlot.emplace(offset, std::move(text));
    }
  }
  return names;
}

// The GOT slot an x86-64 PLT entry jumps through: its "jmp *slot(%rip)"
// (ff 25 and a 32-bit displacement), with or without the endbr64 and bnd
// prefixes in front.
std::optional<std::uint64_t> JumpSlotOf(const std::uint8_t* bytes, std::size_t size, std::uint64_t address) {
  for (std::size_t i = 0; i + 6 <= size; ++i) {
    if (bytes[i] != 0xff || bytes[i + 1] != 0x25) continue;
    std::int32_t displacement;
    std::memcpy(&displacement, bytes + i + 2, 4);
    return address + i + 6 + static_cast<std::int64_t>(displacement);
  }
  return std::nullopt;
}

// Every entry of .plt, .plt.sec and .plt.got, named after the function it
// jumps to. An entry names its function by the GOT slot its jump reads where
// it can be decoded, else (another machine's code) by its place: the lazy
// table's entries after its header, and the secondary table's, follow the
// jump-slot relocations in order.
std::vector<PltEntry> ReadPltEntries(Elf* elf) {
  std::vector<PltEntry> entries;
  std::vector<Section> sections = SectionsOf(elf);
  GotNames names;
  bool namesRead = false;
  for (const Section& section : sections) {
    const bool lazy = section.name == ".plt";
    if (!lazy && section.name != ".plt.sec" && section.name != ".plt.got") continue;
    if (section.header.sh_type != SHT_PROGBITS || section.header.sh_size == 0) continue;
    if (!namesRead) {
      names = ReadGotNames(elf, sections);
      namesRead = true;
    }
    Elf_Data* data = elf_getdata(section.scn, nullptr);
    if (!data || !data->d_buf || data->d_size < section.header.sh_size) continue;
    std::uint64_t entrySize = section.header.sh_entsize;
    if (entrySize == 0 || entrySize > section.header.sh_size) entrySize = 16;
    const auto* bytes = static_cast<const std::uint8_t*>(data->d_buf);
    std::size_t first = lazy ? 1 : 0;  // the lazy table's first entry is its resolver stub
    for (std::size_t i = first; (i + 1) * entrySize <= section.header.sh_size; ++i) {
      std::uint64_t address = section.header.sh_addr + i * entrySize;
      std::string name;
#if defined(__x86_64__)
      if (auto slot = JumpSlotOf(bytes + i * entrySize, entrySize, address)) {
        if (auto it = names.bySlot.find(*slot); it != names.bySlot.end()) name = it->second;
      }
#endif
      if (name.empty() && section.name != ".plt.got" && i - first < names.jumpSlots.size())
        name = names.jumpSlots[i - first];
      if (!name.empty()) entries.push_back({address, entrySize, KvDemangle(name.c_str()) + "@plt"});
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const PltEntry& a, const PltEntry& b) { return a.start < b.start; });
  return entries;
}

// The low end of the DIE's address range that holds pc (CU addresses).
std::optional<Dwarf_Addr> RangeStartContaining(Dwarf_Die* die, Dwarf_Addr pc) {
  Dwarf_Addr base = 0, start = 0, end = 0;
  ptrdiff_t offset = 0;
  while ((offset = dwarf_ranges(die, offset, &base, &start, &end)) > 0) {
    if (start <= pc && pc < end) return start;
  }
  return std::nullopt;
}

std::optional<KvSourceInfo> CallSite(Dwarf_Die* cu, Dwarf_Die* inlined) {
  Dwarf_Attribute attr;
  Dwarf_Word file = 0, line = 0, column = 0;
  if (dwarf_attr(inlined, DW_AT_call_file, &attr) == nullptr || dwarf_formudata(&attr, &file) != 0) {
    return std::nullopt;
  }
  if (dwarf_attr(inlined, DW_AT_call_line, &attr)) dwarf_formudata(&attr, &line);
  if (dwarf_attr(inlined, DW_AT_call_column, &attr)) dwarf_formudata(&attr, &column);
  Dwarf_Files* files = nullptr;
  std::size_t count = 0;
  if (dwarf_getsrcfiles(cu, &files, &count) != 0 || file >= count) return std::nullopt;
  const char* name = dwarf_filesrc(files, file, nullptr, nullptr);
  if (name == nullptr) return std::nullopt;
  return KvSourceInfo(name, static_cast<std::uint32_t>(line), static_cast<std::uint32_t>(column));
}

// The separate debug file of an image, looked for as the system's debuggers
// do: by build-id under each root (the extra roots, the vexon places when
// asked for, the system's), then, for a file that names one in its
// .gnu_debuglink, by that name beside the file, in its .debug folder and
// under each root with the file's directory. The build-id comes first: it
// names the very file, and needs no reading of candidates to be sure.
std::optional<std::string> FindSeparateDebugFile(const KvUuid& uuid, bool byBuildId, Elf* main,
                                                 const std::string& mainPath,
                                                 const KvSymbolSources& sources) {
  std::vector<std::string> places = sources.extraRoots;
  if (sources.searchVexons) places.insert(places.end(), sources.vexonPaths.begin(), sources.vexonPaths.end());
  places.insert(places.end(), sources.systemRoots.begin(), sources.systemRoots.end());
  if (byBuildId) {
    if (auto found = KvFindDebugFile(uuid, places)) return found;
  }
  if (main == nullptr) return std::nullopt;
  std::optional<DebugLink> link = DebugLinkOf(main);
  if (!link) return std::nullopt;
  return FindByDebugLink(mainPath, *link, places);
}

// The separate debug file, handed to libdwfl when the main file has no debug
// information of its own; nothing else is ever looked up (no network).
int FindDebugInfo(Dwfl_Module*, void** userdata, const char*, Dwarf_Addr, const char*, const char*, GElf_Word,
                  char** debuginfoFileName) {
  const auto* path = static_cast<const std::string*>(*userdata);
  if (path == nullptr || path->empty()) return -1;
  int fd = open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd >= 0) *debuginfoFileName = strdup(path->c_str());
  return fd;
}

int FindNoElf(Dwfl_Module*, void**, const char*, Dwarf_Addr, char**, Elf**) {
  return -1;
}

const Dwfl_Callbacks kOfflineCallbacks = {
    .find_elf = FindNoElf,
    .find_debuginfo = FindDebugInfo,
    .section_address = dwfl_offline_section_address,
    .debuginfo_path = nullptr,
};

// Deeper inline chains than this are cut (a guard against cyclic debug data).
constexpr std::size_t kMaxInlineDepth = 256;

// Disjoint address ranges [start, end), ordered.
class AddressRanges {
 public:
  static AddressRanges All() {
    AddressRanges ranges;
    ranges.ranges_.emplace(0, ~std::uint64_t{0});
    return ranges;
  }
  bool empty() const { return ranges_.empty(); }
  const std::map<std::uint64_t, std::uint64_t>& ranges() const { return ranges_; }

  // Removes the part of [start, end) held here and returns it.
  AddressRanges take(std::uint64_t start, std::uint64_t end) {
    AddressRanges taken;
    if (start >= end) return taken;
    auto it = ranges_.upper_bound(start);
    if (it != ranges_.begin() && std::prev(it)->second > start) --it;
    while (it != ranges_.end() && it->first < end) {
      const std::uint64_t from = it->first, to = it->second;
      it = ranges_.erase(it);
      if (from < start) ranges_.emplace(from, start);
      if (to > end) it = ranges_.emplace(end, to).first;
      taken.ranges_.emplace(std::max(from, start), std::min(to, end));
    }
    return taken;
  }
  void add(const AddressRanges& other) { ranges_.insert(other.ranges_.begin(), other.ranges_.end()); }

 private:
  std::map<std::uint64_t, std::uint64_t> ranges_;
};

// The scopes of one unit for every address at once. The debug information's
// own search for the scopes at an address walks the unit's tree from its
// start, and once more for the scopes around each inlined instance; a report
// asks for thousands of addresses per unit, so the tree is walked once here.
//
// The walk makes the choices that search makes: a scope is entered only
// where its own ranges hold the address, the first child in the tree that
// holds it wins over later ones, only scope-holding entries (units,
// functions, blocks, namespaces and types) are entered, and an imported
// unit's children count as children of the entry that imports it. What
// the walk leaves is, per address, the innermost scope that holds it.
class UnitScopes {
 public:
  struct Node {
    Dwarf_Die die;
    int parent;  // -1 at the top
    int tag;
    mutable std::optional<std::string> cachedName;
    const std::string& name() const {
      if (!cachedName) cachedName = FunctionName(const_cast<Dwarf_Die*>(&die)).value_or("");
      return *cachedName;
    }
  };

  void read(Dwarf_Die& cu) {
    AddressRanges all = AddressRanges::All();
    std::vector<const void*> imports;
    walk(cu, -1, all, imports);
    std::sort(claims_.begin(), claims_.end(),
              [](const Claim& a, const Claim& b) { return a.start < b.start; });
  }

  // The innermost inlined instance or subprogram at a unit address and the
  // ones around it up to its subprogram, innermost first; empty when no
  // function holds the address.
  std::vector<const Node*> chainAt(std::uint64_t pc) const {
    std::vector<const Node*> chain;
    auto it = std::upper_bound(claims_.begin(), claims_.end(), pc,
                               [](std::uint64_t value, const Claim& claim) { return value < claim.start; });
    if (it == claims_.begin() || pc >= std::prev(it)->end) return chain;
    int index = std::prev(it)->node;
    while (index >= 0 && nodes_[index].tag != DW_TAG_subprogram &&
           nodes_[index].tag != DW_TAG_inlined_subroutine)
      index = nodes_[index].parent;
    if (index < 0) return chain;
    chain.push_back(&nodes_[index]);
    if (nodes_[index].tag == DW_TAG_subprogram) return chain;
    for (index = nodes_[index].parent; index >= 0 && chain.size() < kMaxInlineDepth;
         index = nodes_[index].parent) {
      const int tag = nodes_[index].tag;
      if (tag == DW_TAG_inlined_subroutine || tag == DW_TAG_subprogram) chain.push_back(&nodes_[index]);
      if (tag == DW_TAG_subprogram) break;
    }
    return chain;
  }

 private:
  struct Claim {
    std::uint64_t start;
    std::uint64_t end;
    int node;
  };

  static bool MayHoldScopes(int tag) {
    switch (tag) {
      case DW_TAG_compile_unit:
      case DW_TAG_module:
      case DW_TAG_lexical_block:
      case DW_TAG_with_stmt:
      case DW_TAG_catch_block:
      case DW_TAG_try_block:
      case DW_TAG_entry_point:
      case DW_TAG_inlined_subroutine:
      case DW_TAG_subprogram:
      case DW_TAG_namespace:
      case DW_TAG_class_type:
      case DW_TAG_structure_type:
        return true;
      default:
        return false;
    }
  }

  // The children of parent take what they hold of `available`, first come
  // first served; what is left there is the parent's own.
  void walk(Dwarf_Die& parent, int parentIndex, AddressRanges& available, std::vector<const void*>& imports) {
    Dwarf_Die child;
    if (dwarf_child(&parent, &child) != 0) return;
    do {
      if (available.empty()) return;
      const int tag = dwarf_tag(&child);
      if (tag == DW_TAG_imported_unit) {
        Dwarf_Attribute attr;
        Dwarf_Die unit;
        if (dwarf_formref_die(dwarf_attr(&child, DW_AT_import, &attr), &unit) != nullptr &&
            std::find(imports.begin(), imports.end(), child.addr) == imports.end()) {
          imports.push_back(child.addr);
          walk(unit, parentIndex, available, imports);
          imports.pop_back();
        }
        continue;
      }
      AddressRanges claim;
      Dwarf_Addr base = 0, start = 0, end = 0;
      for (ptrdiff_t offset = 0; (offset = dwarf_ranges(&child, offset, &base, &start, &end)) > 0;)
        claim.add(available.take(start, end));
      if (claim.empty()) continue;
      const int index = static_cast<int>(nodes_.size());
      nodes_.push_back(Node{child, parentIndex, tag, std::nullopt});
      if (MayHoldScopes(tag) && dwarf_haschildren(&child) > 0) walk(child, index, claim, imports);
      for (const auto& [from, to] : claim.ranges()) claims_.push_back(Claim{from, to, index});
    } while (dwarf_siblingof(&child, &child) == 0);
  }

  std::deque<Node> nodes_;  // stable: chains point into it
  std::vector<Claim> claims_;
};

class ElfSymbolOwner final : public KvSymbolOwner {
 public:
  ElfSymbolOwner(DwflPtr dwfl, Dwfl_Module* module, std::unique_ptr<std::string> debugPath,
                 std::uint64_t base, std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> sections)
      : dwfl_(std::move(dwfl)),
        module_(module),
        symbolTable_(module),
        debugPath_(std::move(debugPath)),
        base_(base),
        sections_(std::move(sections)) {}

  std::uint64_t baseAddress() const override { return base_; }
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> sections() const override {
    return sections_;
  }

  std::vector<KvResolvedSymbol> symbolsAt(std::uint64_t address) override {
    // The inlined instances at the address, innermost first, ending with the
    // subprogram that holds them.
    Dwarf_Addr bias = 0;
    Dwarf_Die* cu = dwfl_module_addrdie(module_, address, &bias);
    std::vector<const UnitScopes::Node*> nodes;
    if (cu != nullptr) nodes = unitScopes(*cu).chainAt(address - bias);
    std::vector<Dwarf_Die> chain;
    chain.reserve(nodes.size());
    for (const UnitScopes::Node* node : nodes) chain.push_back(node->die);

    std::vector<KvResolvedSymbol> out;
    out.reserve(chain.size() + 1);
    for (std::size_t i = chain.size(); i-- > 0;) {
      KvResolvedSymbol symbol;
      symbol.name = nodes[i]->name();
      auto start = RangeStartContaining(&chain[i], address - bias);
      symbol.start = start ? *start + bias : address;
      if (i > 0) symbol.source = CallSite(cu, &chain[i - 1]);
      out.push_back(std::move(symbol));
    }
    if (!out.empty()) {
      if (Dwfl_Line* line = dwfl_module_getsrc(module_, address)) {
        Dwarf_Addr lineAddress = 0;
        int lineNumber = 0, column = 0;
        if (const char* file = dwfl_lineinfo(line, &lineAddress, &lineNumber, &column, nullptr, nullptr)) {
          out.back().source = KvSourceInfo(file, lineNumber > 0 ? static_cast<std::uint32_t>(lineNumber) : 0,
                                           column > 0 ? static_cast<std::uint32_t>(column) : 0);
        }
      }
    }

    // The debug information names functions as the source does; the symbol
    // table covers what it lacks (code without debug information, a
    // subprogram without a name).
    if (out.empty() || out.front().name.empty()) {
      // A PLT entry has no symbol of its own (the nearest one before it is
      // some other function's).
      if (const PltEntry* entry = pltEntryAt(address)) {
        if (out.empty()) out.push_back(KvResolvedSymbol{});
        out.front().name = entry->name;
        out.front().start = address - (address - pltBias_ - entry->start);
        return out;
      }
      const std::optional<KvSymbolTableLookup::Answer>& found = symbolTable_.lookUp(address);
      if (found && !found->rawName.empty()) {
        if (out.empty()) out.push_back(KvResolvedSymbol{});
        out.front().name = SymbolTableName(found->rawName.c_str());
        out.front().start = found->start;
      }
    }
    if (!out.empty() && out.front().name.empty()) out.clear();
    for (auto& symbol : out) {
      if (symbol.name.empty()) symbol.name = "???";
    }
    return out;
  }

 private:
  // The scope table of a unit, read on its first address.
  const UnitScopes& unitScopes(Dwarf_Die& cu) {
    auto [it, added] = units_.try_emplace(cu.addr);
    if (added) it->second.read(cu);
    return it->second;
  }

  // The PLT entry at a module address, read from the file on first use.
  const PltEntry* pltEntryAt(std::uint64_t address) {
    if (!plt_) {
      GElf_Addr bias = 0;
      Elf* elf = dwfl_module_getelf(module_, &bias);
      plt_ = elf ? ReadPltEntries(elf) : std::vector<PltEntry>{};
      pltBias_ = bias;
    }
    std::uint64_t elfAddress = address - pltBias_;
    auto it = std::upper_bound(plt_->begin(), plt_->end(), elfAddress,
                               [](std::uint64_t a, const PltEntry& entry) { return a < entry.start; });
    if (it == plt_->begin()) return nullptr;
    --it;
    return elfAddress - it->start < it->size ? &*it : nullptr;
  }

  DwflPtr dwfl_;
  Dwfl_Module* module_;
  KvSymbolTableLookup symbolTable_;
  std::unordered_map<const void*, UnitScopes> units_;  // by the unit's place
  std::optional<std::vector<PltEntry>> plt_;
  std::uint64_t pltBias_ = 0;
  std::unique_ptr<std::string> debugPath_;  // read by FindDebugInfo through the module's user data
  std::uint64_t base_;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> sections_;
};

}  // namespace

std::string KvDemangle(const char* name) {
  if (name == nullptr) return {};
  if (name[0] == '_' && name[1] == 'Z') {
    int status = 0;
    char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status == 0 && readable != nullptr) {
      std::string out(readable);
      free(readable);
      return out;
    }
    free(readable);
  }
  return name;
}

std::optional<std::uint64_t> KvElfImageBase(Elf* elf, std::uint64_t pageSize) {
  std::size_t count = 0;
  if (elf_getphdrnum(elf, &count) != 0) return std::nullopt;
  std::optional<std::uint64_t> lowest;
  for (std::size_t i = 0; i < count; ++i) {
    GElf_Phdr phdr;
    if (gelf_getphdr(elf, static_cast<int>(i), &phdr) == nullptr || phdr.p_type != PT_LOAD) continue;
    if (!lowest || phdr.p_vaddr < *lowest) lowest = phdr.p_vaddr;
  }
  if (!lowest) return std::nullopt;
  if (pageSize == 0) pageSize = 1;
  return *lowest - (*lowest % pageSize);
}

std::optional<std::string> KvFindDebugFile(const KvUuid& uuid, const std::vector<std::string>& places) {
  for (const std::string& place : places) {
    if (!IsAbsolute(place)) continue;
    struct stat st;
    if (stat(place.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      if (IsDebugFileFor(place, uuid)) return place;
    } else if (S_ISDIR(st.st_mode)) {
      if (auto found = FindInRoot(place, uuid)) return found;
    }
  }
  return std::nullopt;
}

std::vector<std::string> KvDebugLinkPlaces(const std::string& mainPath, const std::string& name,
                                           const std::vector<std::string>& roots) {
  std::vector<std::string> places;
  if (!IsAbsolute(mainPath) || name.empty()) return places;
  const std::string dir = mainPath.substr(0, mainPath.find_last_of('/'));
  places.push_back(dir + "/" + name);
  places.push_back(dir + "/.debug/" + name);
  for (const std::string& root : roots) {
    if (IsAbsolute(root)) places.push_back(root + dir + "/" + name);
  }
  return places;
}

std::unique_ptr<KvSymbolOwner> KvMakeElfSymbolOwner(const KvUuid& uuid, const KvSymbolSources& sources) {
  std::optional<OpenedElf> main;
  std::string mainPath;
  bool hasBuildId = true;  // unknown without the file: assume a build-id
  for (const std::string& path : sources.paths) {
    auto opened = OpenElf(path);
    bool withBuildId = false;
    if (opened && Matches(*opened, path, uuid, &withBuildId)) {
      main = std::move(opened);
      mainPath = path;
      hasBuildId = withBuildId;
      break;
    }
  }

  auto debugPath = std::make_unique<std::string>();
  if (!main || !HasDebugInfo(main->elf.get())) {
    if (auto found =
            FindSeparateDebugFile(uuid, hasBuildId, main ? main->elf.get() : nullptr, mainPath, sources))
      *debugPath = *found;
  }
  if (!main && debugPath->empty()) return nullptr;

  // Without the file itself the debug file stands in for it: it keeps the
  // program headers, the section addresses and the full symbol table.
  std::string reportedPath = main ? mainPath : *debugPath;
  if (!main) {
    main = OpenElf(reportedPath);
    if (!main) return nullptr;
    debugPath->clear();
  }
  const std::uint64_t pageSize = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  auto base = KvElfImageBase(main->elf.get(), pageSize);
  if (!base) return nullptr;
  auto sections = AllocatedSections(main->elf.get());
  main->elf.reset();

  DwflPtr dwfl(dwfl_begin(&kOfflineCallbacks));
  if (!dwfl) return nullptr;
  dwfl_report_begin(dwfl.get());
  // Base 0 relative to p_vaddr: the module's addresses are the file's own.
  Dwfl_Module* module =
      dwfl_report_elf(dwfl.get(), reportedPath.c_str(), reportedPath.c_str(), main->fd.get(), 0, true);
  if (module == nullptr) return nullptr;
  (void)main->fd.release();  // consumed by libdwfl
  if (dwfl_report_end(dwfl.get(), nullptr, nullptr) != 0) return nullptr;
  void** userdata = nullptr;
  dwfl_module_info(module, &userdata, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (userdata) *userdata = debugPath.get();
  return std::make_unique<ElfSymbolOwner>(std::move(dwfl), module, std::move(debugPath), *base,
                                          std::move(sections));
}

std::optional<KvUuid> KvUuidOfFile(const std::string& path) {
  auto opened = OpenElf(path);
  if (!opened) return std::nullopt;
  if (auto id = BuildIdUuid(opened->elf.get())) return id;
  return KvUuid::FromFileIdentity(path, opened->st);
}

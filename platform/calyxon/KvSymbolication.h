// The symbol sources behind KvBinary: an ELF file with its debug data, or the
// running kernel's symbol table. Internal to the binary layer; a symbol owner
// belongs to one KvBinary and is used under that binary's lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/calyxon/KvSourceInfo.h"
#include "platform/calyxon/KvUuid.h"

// One function at an address: start is in the owner's address space.
struct KvResolvedSymbol {
  std::string name;
  std::uint64_t start = 0;
  std::optional<KvSourceInfo> source;
};

class KvSymbolOwner {
 public:
  virtual ~KvSymbolOwner() = default;
  // The owner's address of offset 0 into the binary (its lowest mapped
  // address).
  virtual std::uint64_t baseAddress() const = 0;
  // Allocated sections by name: (address, size) in the owner's space.
  virtual std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> sections() const = 0;
  // The functions at an address, outermost first, inlined ones after; empty
  // when nothing covers it.
  virtual std::vector<KvResolvedSymbol> symbolsAt(std::uint64_t address) = 0;
  // Whether symbolsAt gives at most one function and never a source
  // position (a symbol table without debug data).
  virtual bool givesNamesOnly() const { return false; }
};

// Where an ELF owner may look.
struct KvSymbolSources {
  std::vector<std::string> paths;        // places of the image's own file
  bool searchVexons = false;             // also the vexon places
  std::vector<std::string> vexonPaths;   // debug files and roots
  std::vector<std::string> systemRoots;  // always searched, e.g. /usr/lib/debug
  std::vector<std::string> extraRoots;   // always searched, first
};

// An owner over the first usable file: a regular ELF file whose build-id
// (first 16 bytes) equals the UUID, or, for a file without build-id, whose
// file identity gives the UUID; with its separate debug file (by build-id,
// else by .gnu_debuglink with a matching CRC32) when the file itself has no
// debug information. Symbols then come from the file's own symbol table,
// else the debug file's, else the file's dynamic symbols. Null when there is
// neither file nor debug file.
std::unique_ptr<KvSymbolOwner> KvMakeElfSymbolOwner(const KvUuid& uuid, const KvSymbolSources& sources);

// A separate debug file for the UUID in the given places (regular files are
// taken when their build-id matches; directories are roots with
// .build-id/xx/rest.debug), in order; nothing when none matches.
std::optional<std::string> KvFindDebugFile(const KvUuid& uuid, const std::vector<std::string>& places);

// Where the debug file that a .gnu_debuglink names may be for the file at
// mainPath, in order: beside it, in the .debug folder beside it, then under
// each root with the file's directory (ROOT/DIR/NAME). Empty for a relative
// path or an empty name.
std::vector<std::string> KvDebugLinkPlaces(const std::string& mainPath, const std::string& name,
                                           const std::vector<std::string>& roots);

// The readable form of a mangled C++ name; any other name unchanged.
std::string KvDemangle(const char* name);

// The ELF virtual address of offset 0 into the binary: the lowest PT_LOAD
// p_vaddr rounded down to pageSize. Nothing for an ELF file without PT_LOAD.
struct Elf;
std::optional<std::uint64_t> KvElfImageBase(Elf* elf, std::uint64_t pageSize);

// The UUID of an ELF file as KvBinary names it: its build-id, else its file
// identity; nothing when it is not a readable regular ELF file.
std::optional<KvUuid> KvUuidOfFile(const std::string& path);

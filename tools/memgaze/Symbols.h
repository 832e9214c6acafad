// The symbols of the files a process maps, at the addresses they have in it,
// from the files' own symbol tables through libdwfl. The process is never
// attached to or stopped, and its memory is never read: libdwfl learns the
// modules from the maps text and the files from OpenMappedFile.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kestrom/ProcFs.h"
#include "tools/memgaze/Pattern.h"

namespace memgaze {

struct SymbolHit {
  std::uint64_t address = 0;
  std::uint64_t size = 0;
  std::uint8_t type = 0;  // STT_FUNC, STT_OBJECT ...
  std::string name;
  std::string module;  // the mapped file's path
  auto operator<=>(const SymbolHit&) const = default;
};

struct FileNotRead {
  std::string path;
  std::string reason;
  auto operator<=>(const FileNotRead&) const = default;
};

struct SymbolScan {
  std::vector<SymbolHit> symbols;    // by address, then name and module, each once
  std::vector<FileNotRead> notRead;  // by path
};

// Symbols whose names match, of every module mapsText shows; maps is the same
// text parsed, for the identities of the mapped files, and root the process's
// root directory, in which their paths are resolved. A file that cannot be
// read is listed in notRead; a mapped file that is not an ELF file (fonts,
// locale archives) is passed over silently.
SymbolScan FindSymbols(std::string_view mapsText, const std::vector<kestrom::MapEntry>& maps, int root,
                       const Pattern& pattern);

}  // namespace memgaze

// Whether a process's file mappings are the ones it had when its maps text
// was last read, asked of the kernel one mapping at a time through the kept
// /proc/PID/maps descriptor. Generating the whole text costs the kernel a
// line for every mapping (every thread's stack and guard page among them),
// while the images and the unwinding session depend only on the mappings of
// files; so a capture of a process whose threads ran asks after those, and
// reads the text again only when one of them differs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/sys/Status.h"

namespace kestrom {

// One file mapping as the kernel answers for it. separated: another mapping
// lies between it and the one before it of the same file, which splits the
// image the two would otherwise form. path: as the maps text shows it, so a
// file renamed or deleted (a library replaced by an upgrade) while it stays
// mapped reads as a change, as it does in the text.
struct FileMapping {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t flags = 0;  // readable, writable, executable, shared
  std::uint64_t offset = 0;
  std::uint64_t inode = 0;
  std::uint32_t devMajor = 0;
  std::uint32_t devMinor = 0;
  bool separated = false;
  std::string path;
  bool operator==(const FileMapping&) const = default;
};

// The file mappings of the address space mapsFd was opened on, ascending.
// ENOTTY or EINVAL: the kernel does not answer such queries; ESRCH: that
// address space is gone (the process exited or executed another program).
Status QueryFileMappings(int mapsFd, std::vector<FileMapping>& out);

// The mapping of any kind (a thread's stack, above all) that holds address:
// its [start, end). Nothing when none does or the kernel does not answer.
struct MappingRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};
std::optional<MappingRange> QueryMappingAt(int mapsFd, std::uint64_t address);

// The file mappings as they were just before the last maps text was read.
// Owned by a process's cache; the descriptor stays the caller's.
class MapsWatch {
 public:
  // Asks after the mappings now and keeps them for the next call, so that
  // they are taken before the text the caller then reads: a change between
  // the two shows at the next call. True only when they are exactly the
  // ones kept by the previous call; false when there was none, the query
  // failed, or the kernel refuses such queries (then never asked again).
  bool unchangedSinceLastLook(int mapsFd);
  // The address space the mappings were of is no longer the one asked
  // after (the descriptor was opened again).
  void forget() { known_ = false; }

 private:
  bool known_ = false;
  bool refused_ = false;
  std::vector<FileMapping> last_;
  std::vector<FileMapping> now_;
};

}  // namespace kestrom

// Load information of binary images: which files a process has mapped,
// where, and their identity (the GNU build-id read from the mapped image
// itself, so a path replaced on disk since cannot lie about it).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/kestrom/ProcFs.h"
#include "platform/kestrom/Telvar.h"

namespace kestrom {

// Parses the GNU build-id out of a block of ELF notes (the raw format of
// /sys/kernel/notes and of PT_NOTE segments). Nothing when absent.
std::optional<std::vector<std::uint8_t>> FindBuildIdInNotes(const std::uint8_t* notes, std::size_t size);

// A stable stand-in identity for an image without a build-id.
void FallbackUuid(const std::string& path, std::uint64_t device, std::uint64_t inode, std::uint64_t size,
                  std::int64_t mtime, std::uint8_t uuid[16]);

// What one ELF file says about itself; cached per device and inode, since
// the same libraries are mapped by almost every process.
struct ElfFacts {
  bool isElf = false;
  std::vector<std::uint8_t> buildId;
  std::uint64_t firstLoadVaddr = 0;  // p_vaddr - p_offset of the first PT_LOAD
  std::uint8_t fallbackUuid[16] = {};
};

// Owned by the capture engine, used under its lock.
class ImageCache {
 public:
  // The images of a process from its maps, in address order.
  std::vector<telvar::ImageRecord> imagesOf(pid_t pid, const std::vector<MapEntry>& maps,
                                            const std::string& executablePath);
  std::size_t size() const { return facts_.size(); }

 private:
  const ElfFacts& factsFor(pid_t pid, const MapEntry& mapping);
  std::map<std::pair<std::uint64_t, std::uint64_t>, ElfFacts> facts_;
  // Images without a file ([vdso]), read from a process's memory; kept
  // with their bytes, since only equal bytes say the same.
  struct MemoryImage {
    std::string path;
    std::vector<std::uint8_t> bytes;
    ElfFacts facts;
  };
  static constexpr std::size_t kMaxMemoryImages = 4;
  std::vector<MemoryImage> memoryImages_;
  std::vector<std::uint8_t> memoryBytes_;
};

// The kernel's and its modules' load information; re-read only when the
// module list changes.
class KernelImages {
 public:
  const std::vector<telvar::ImageRecord>& current(const KernelSymbols& symbols);

 private:
  // Kept open: a capture every 20 ms would otherwise open it each time. A
  // kernel without modules has no such file, and never will.
  ProcFile modules_{"/proc/modules"};
  bool noModules_ = false;
  std::optional<std::string> modulesText_;
  bool read_ = false;
  std::vector<telvar::ImageRecord> images_;
};

}  // namespace kestrom

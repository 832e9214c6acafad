// Load information of binary images: which files a process has mapped,
// where, and their identity (the GNU build-id read from the mapped image
// itself, so a path replaced on disk since cannot lie about it).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/kestrom/ProcFs.h"
#include "platform/kestrom/Telvar.h"

namespace kestrom {

// What names a file that has no build-id: the facts that change when the
// file is replaced.
struct FileFacts {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  struct timespec mtime = {};
};

// The facts of a file as fstat or stat gives them. Every road takes them from
// there, never from /proc/PID/maps: on a btrfs subvolume the maps line shows
// the file system's device while st_dev is the subvolume's, and an identity
// made from one would never meet a file identified by the other.
FileFacts FileFactsOf(const struct stat& st);

using FileIdentityBytes = std::array<std::uint8_t, 16>;

// The identity of an image without a build-id, from its path and its file's
// facts: 128-bit FNV-1a over the length-prefixed path and the facts as
// little-endian 64-bit values, so the same file gives the same bytes in every
// process, on every run and on every machine that reads a saved capture. The
// one function for it: live captures, load infos and the matching of a file
// to a saved UUID all use it.
FileIdentityBytes FileIdentity(std::string_view path, const FileFacts& facts);

// The identity that captures gave such a file before FileIdentity (whole
// seconds of the modification time, host byte order). Raw captures and
// reports saved then carry it, so a file that gives it is still the image
// they name; nothing new is ever named by it.
FileIdentityBytes LegacyFileIdentity(std::string_view path, const FileFacts& facts);

// What one ELF file says about itself; cached per device and inode, since
// the same libraries are mapped by almost every process.
struct ElfFacts {
  bool isElf = false;
  std::vector<std::uint8_t> buildId;
  std::uint64_t firstLoadVaddr = 0;  // p_vaddr - p_offset of the first PT_LOAD
  // For the identity of an image without a build-id, made with the path each
  // process maps the file by; nothing when the file could not be stat'ed (the
  // image then keeps a null UUID, which the store may still fill in).
  std::optional<FileFacts> file;
};

// The facts of the ELF file open at fd (which stays the caller's).
ElfFacts ElfFactsOfFile(int fd);

// The load information of one file's consecutive mappings, with the facts of
// that file: where it lies, its text, and its build-id or identity.
telvar::ImageRecord ImageRecordOf(std::span<const MapEntry> mappings, const ElfFacts& facts,
                                  const std::string& executablePath);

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

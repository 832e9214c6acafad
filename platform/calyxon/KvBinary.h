// A binary image known by its UUID, and the symbols of the instructions that
// frames point at.
//
// Offsets. Every "offset into binary" counts from the image's lowest mapped
// address, the start printed on its image line: for an ELF file that is the
// load bias plus the first PT_LOAD's p_vaddr rounded down to the page size, so
// offset 0 is ELF virtual address pageDown(first p_vaddr) in PIE and non-PIE
// files alike, and a frame address A in a process maps to the offset
// A - (lowest start of that file in /proc/PID/maps). For the running kernel
// the image starts at the "_text" symbol, for a loaded module at its base in
// /proc/modules (see KvBinaryKernel.h). `eu-addr2line -e FILE` takes the ELF
// address pageDown(first p_vaddr) + offset.
//
// Symbols come only from local files: the image's own file when it is a
// regular file whose build-id (or, without one, whose file identity) matches
// the UUID; its separate debug file wherever the system's debuggers find one
// (by build-id under /usr/lib/debug/.build-id, by .gnu_debuglink beside the
// file, in its .debug folder and under /usr/lib/debug with the file's
// directory), on every symbolication; the extra roots of KvSharedCache
// always; the vexon paths when the options ask for debug-symbol bundles (bit
// kKvSymbolicateSearchVexons); /proc/kallsyms for the running kernel and its
// modules. Nothing is fetched over a network.
//
// Lifetime and threads: binaryWithUUID keeps every binary in a process-wide
// registry for the life of the process, so the same UUID gives the same object
// to every caller on every thread. Each binary serialises its own methods with
// a lock; the symbol owner it caches (open files and debug data) is freed by
// clearBrisveldCache, or right after each symbolication once
// enableImmediateCleanupOfBvSymbolOwners has been called. Instructions and
// their symbols stay.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/calyxon/KvInstruction.h"
#include "platform/calyxon/KvSegment.h"
#include "platform/calyxon/KvUuid.h"

class KvSymbolOwner;

// Bit of the symbolication options: also look in the debug-symbol bundle
// places the options name (the vexon paths). The other bits of the usual values
// 0x274 and 0x27c select nothing further on Linux; 0x10 (bulk symbolication)
// has no equivalent and never turns symbolication off.
inline constexpr std::uint64_t kKvSymbolicateSearchVexons = 0x8;

class KvBinary {
 public:
  KvBinary(const KvBinary&) = delete;
  KvBinary& operator=(const KvBinary&) = delete;
  ~KvBinary();

  // The binary of this UUID, the same object for the UUID every time within
  // the process. An absolute path is remembered as a place of the file (the
  // first one given becomes `path`); an empty or relative path adds nothing.
  // Never null.
  static std::shared_ptr<KvBinary> binaryWithUUID(const KvUuid& uuid, const std::string& absolutePath);

  const KvUuid& uuid() const { return uuid_; }
  std::string UUIDString() const { return uuid_.UUIDString(); }

  // The first path given, relative paths included (a report may name an image
  // only by a relative path); nothing when none was given.
  std::optional<std::string> path() const;
  // Adds another place of the file. Only absolute paths are ever opened.
  void addPath(const std::string& path);
  // The last component of `path`; for the running kernel and its modules
  // without a path, "kernel" or the module name; else nothing.
  std::optional<std::string> name() const;
  // name() appended to out, without the copies a returned string needs;
  // false, out unchanged, when there is none.
  bool appendName(std::string& out) const;
  // ELF files carry no bundle or version information: always nothing.
  std::optional<std::string> bundleIdentifier() const { return std::nullopt; }
  std::optional<std::string> bundleShortVersion() const { return std::nullopt; }
  std::optional<std::string> bundleVersion() const { return std::nullopt; }
  std::optional<std::string> binaryVersion() const { return std::nullopt; }
  // Diagnostic text only: "NAME <UUID>" (or the path when there is no name).
  std::string debugDescription() const;

  // The segment (ELF section, e.g. ".text") of this name, made once; null when
  // the file has no such allocated section or no usable file is known.
  std::shared_ptr<KvSegment> segmentWithName(const std::string& name);
  // The instruction at this offset into the binary, made on first request and
  // the same object afterwards. Never null.
  std::shared_ptr<KvInstruction> instructionAtOffsetIntoBinary(std::uint64_t offset);

  // Finds and keeps the symbol owner (the file and debug data) under these
  // options. pid -1 means from the files only; a pid changes nothing on Linux,
  // where every source is a file. False when no usable source exists: no
  // regular file with a matching build-id, no debug file, not the running
  // kernel.
  bool cacheSymbolOwnerWithOptions(std::uint64_t options, pid_t pid);
  // Gives symbols to every instruction made so far that has none yet, using
  // the cached owner or one made with these options. False when no owner can
  // be made (the instructions then stay without symbols).
  bool symbolicateAllInstructionsWithOptions(std::uint64_t options, pid_t pid);
  // Gives symbols to one instruction of this binary, as the call above would,
  // without looking at the others: for a reader that meets instructions one
  // at a time and would otherwise gather them all first. The owner stays
  // cached for the next instruction, even after
  // enableImmediateCleanupOfBvSymbolOwners, until clearBrisveldCache. False
  // when no owner can be made.
  bool symbolicateInstructionWithOptions(KvInstruction& instruction, std::uint64_t options, pid_t pid);
  // Whether the cached symbol owner gives at most one function per
  // instruction and no source positions (the running kernel's symbol table):
  // a frame that already names its function learns nothing from it. False
  // without a cached owner.
  bool ownerGivesNamesOnly() const;
  // Frees the cached symbol owner; symbols already given stay.
  void clearBrisveldCache();

  // Process-wide state.
  // Adds debug-symbol bundle places: a regular file is a separate debug file
  // used for the binary whose build-id it carries; a directory is a root
  // searched like /usr/lib/debug (DIR/.build-id/xx/rest.debug, and DIR/FILEDIR/
  // NAME for a .gnu_debuglink). Used only when the options ask for
  // debug-symbol bundles.
  static void addVexonPaths(const std::vector<std::string>& paths);
  // Frees the symbol owners of every binary and forgets the running kernel's
  // image list (modules may come and go between reports).
  static void clearBrisveldCaches();
  // From now on, symbol owners are freed as soon as each symbolication ends.
  static void enableImmediateCleanupOfBvSymbolOwners();

 private:
  struct SectionRange {
    std::uint64_t offsetIntoBinary;
    std::uint64_t size;
  };
  explicit KvBinary(const KvUuid& uuid);

  friend class KvSegment;
  std::shared_ptr<KvInstruction> instructionLocked(const std::string& segmentName,
                                                   std::uint64_t offsetIntoSegment,
                                                   std::uint64_t offsetIntoBinary);
  std::shared_ptr<KvInstruction> instructionInSegment(KvSegment& segment, std::uint64_t offset);
  bool ensureOwnerLocked(std::uint64_t options);
  void symbolicateLocked(KvInstruction& instruction);
  void releaseOwnerLocked();

  const KvUuid uuid_;
  mutable std::mutex mutex_;
  std::vector<std::string> paths_;
  // Instructions by (segment name, offset); "" is the binary itself.
  std::map<std::pair<std::string, std::uint64_t>, std::shared_ptr<KvInstruction>> instructions_;
  std::map<std::string, std::shared_ptr<KvSegment>> segments_;
  // The file's allocated sections, kept after the owner goes so segments can
  // still be named.
  std::optional<std::map<std::string, SectionRange>> sections_;
  std::unique_ptr<KvSymbolOwner> owner_;
  bool ownerSearchedVexons_ = false;
};

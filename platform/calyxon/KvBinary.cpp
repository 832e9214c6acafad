/*
 * Keeps one object per binary UUID and gives names to the instructions requested from it. Callers
 * get a binary from the registry, ask it for instructions directly or through a segment, then
 * symbolicate; that step finds a symbol owner from the known paths and turns its addresses into
 * offsets. Methods ending in Locked expect the caller to hold the binary's mutex_, which is not
 * recursive. The registry lock is released before a binary's lock is taken, while the vexon lock
 * may be taken inside it.
 */
#include "platform/calyxon/KvBinary.h"

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "platform/calyxon/KvBinaryKernel.h"
#include "platform/calyxon/KvSharedCache.h"
#include "platform/calyxon/KvSymbolication.h"

namespace {

// Binaries live for the whole process: the registry owns one reference each.
std::mutex gRegistryMutex;
std::unordered_map<KvUuid, std::shared_ptr<KvBinary>>& Registry() {
  // Allocated and not deleted, so the map stays usable while static objects are destroyed at exit.
  static auto* registry = new std::unordered_map<KvUuid, std::shared_ptr<KvBinary>>();
  return *registry;
}

std::mutex gVexonMutex;
std::vector<std::string>& VexonPaths() {
  static auto* paths = new std::vector<std::string>();
  return *paths;
}

// A one-way switch: nothing here sets it back to false.
std::atomic<bool> gImmediateCleanup{false};

const std::vector<std::string> kSystemDebugRoots = {"/usr/lib/debug"};

}  // namespace

KvBinary::KvBinary(const KvUuid& uuid) : uuid_(uuid) {}
KvBinary::~KvBinary() = default;

std::shared_ptr<KvBinary> KvBinary::binaryWithUUID(const KvUuid& uuid, const std::string& absolutePath) {
  std::shared_ptr<KvBinary> binary;
  {
    std::lock_guard<std::mutex> lock(gRegistryMutex);
    // Creates an empty slot for a new UUID. Look-up and filling happen under one lock, so two
    // threads asking for the same UUID get the same object.
    auto& slot = Registry()[uuid];
    if (!slot) slot.reset(new KvBinary(uuid));
    binary = slot;
  }
  if (!absolutePath.empty() && absolutePath[0] == '/') binary->addPath(absolutePath);
  return binary;
}

std::optional<std::string> KvBinary::path() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (paths_.empty()) return std::nullopt;
  return paths_.front();
}

void KvBinary::addPath(const std::string& path) {
  if (path.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Duplicates are dropped and order is kept, because path() and appendName take the front entry
  // as the binary's path.
  if (std::find(paths_.begin(), paths_.end(), path) == paths_.end()) paths_.push_back(path);
}

std::optional<std::string> KvBinary::name() const {
  std::string name;
  if (!appendName(name)) return std::nullopt;
  return name;
}

bool KvBinary::appendName(std::string& out) const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!paths_.empty()) {
      const std::string& path = paths_.front();
      const std::size_t last = path.find_last_of('/') + 1;  // 0 without a slash
      // A path that ends in a slash has no last component; the answer is then false, without
      // asking the kernel's image list.
      if (last == path.size()) return false;
      out.append(path, last, std::string::npos);
      return true;
    }
  }
  std::optional<std::string> kernel = KvRunningKernelImageName(uuid_);
  if (!kernel) return false;
  out += *kernel;
  return true;
}

std::string KvBinary::debugDescription() const {
  // name() and path() each take the lock themselves, so this must not be called with mutex_ held.
  return name().value_or(path().value_or("???")) + " <" + uuid_.UUIDString() + ">";
}

std::shared_ptr<KvInstruction> KvBinary::instructionLocked(const std::string& segmentName,
                                                           std::uint64_t offsetIntoSegment,
                                                           std::uint64_t offsetIntoBinary) {
  // The key includes the segment name, so one address reached through a segment and through the
  // whole binary gives two separate instructions. Each reports symbols relative to its own start.
  auto& slot = instructions_[{segmentName, offsetIntoSegment}];
  if (!slot) slot.reset(new KvInstruction(segmentName, offsetIntoSegment, offsetIntoBinary));
  return slot;
}

std::shared_ptr<KvInstruction> KvBinary::instructionAtOffsetIntoBinary(std::uint64_t offset) {
  std::lock_guard<std::mutex> lock(mutex_);
  return instructionLocked(std::string(), offset, offset);
}

std::shared_ptr<KvInstruction> KvBinary::instructionInSegment(KvSegment& segment, std::uint64_t offset) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Offset 0x20 in a segment at 0x1000 is stored with offset 0x1020 into the binary.
  return instructionLocked(segment.name(), offset, segment.offsetIntoBinary() + offset);
}

std::shared_ptr<KvSegment> KvBinary::segmentWithName(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto it = segments_.find(name); it != segments_.end()) return it->second;
  if (!sections_) {
    // The section table outlives the owner; read it once from whatever file
    // is usable without asking for debug-symbol bundles.
    if (!ensureOwnerLocked(0)) return nullptr;
    if (gImmediateCleanup.load()) releaseOwnerLocked();
  }
  auto section = sections_->find(name);
  if (section == sections_->end()) return nullptr;
  // The segment is handed a bare this, which stays valid because the registry does not drop
  // binaries.
  std::shared_ptr<KvSegment> segment(
      new KvSegment(this, name, section->second.offsetIntoBinary, section->second.size));
  segments_.emplace(name, segment);
  return segment;
}

bool KvBinary::ensureOwnerLocked(std::uint64_t options) {
  const bool searchVexons = (options & kKvSymbolicateSearchVexons) != 0;
  // A cached owner is reused unless vexons are wanted and it was made without them. Options 0x274
  // lack bit 0x8 and accept either kind; 0x27c has it and forces a new search after a plain one.
  if (owner_ && (ownerSearchedVexons_ || !searchVexons)) return true;

  KvSymbolSources sources;
  sources.paths = paths_;
  sources.searchVexons = searchVexons;
  {
    // The list is copied so that the file search below runs without holding the process-wide lock.
    std::lock_guard<std::mutex> lock(gVexonMutex);
    sources.vexonPaths = VexonPaths();
  }
  sources.systemRoots = kSystemDebugRoots;
  sources.extraRoots = KvSharedCache::lrxSymDirs();

  std::unique_ptr<KvSymbolOwner> owner = KvMakeElfSymbolOwner(uuid_, sources);
  if (!owner) owner = KvMakeKernelSymbolOwner(uuid_);
  // When the wider search finds nothing, ownerSearchedVexons_ stays false, so the next request for
  // vexons searches again.
  if (!owner) return owner_ != nullptr;  // keep a lesser owner rather than none

  owner_ = std::move(owner);
  ownerSearchedVexons_ = searchVexons;
  // Filled from the first owner and kept from then on, so later owners do not shift the offsets of
  // segments already handed out.
  if (!sections_) {
    std::map<std::string, SectionRange> sections;
    const std::uint64_t base = owner_->baseAddress();
    for (const auto& [sectionName, range] : owner_->sections()) {
      // The subtraction below is unsigned and would wrap for such a section. With base 0x400000, a
      // section at 0x401000 gets offset 0x1000.
      if (range.first < base) continue;  // not part of the mapped image
      sections.emplace(sectionName, SectionRange{range.first - base, range.second});
    }
    sections_ = std::move(sections);
  }
  return true;
}

void KvBinary::releaseOwnerLocked() {
  owner_.reset();
  ownerSearchedVexons_ = false;
}

bool KvBinary::cacheSymbolOwnerWithOptions(std::uint64_t options, pid_t /*pid*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  return ensureOwnerLocked(options);
}

// Needs a non-null owner_, so callers run ensureOwnerLocked first.
void KvBinary::symbolicateLocked(KvInstruction& instruction) {
  // Existing symbols are replaced only when this owner searched the vexons and the earlier one did
  // not.
  if (instruction.isSymbolicated() && (instruction.symbolicatedWithVexons() || !ownerSearchedVexons_)) return;
  const std::uint64_t base = owner_->baseAddress();
  // Symbols are given in the instruction's own coordinates: the segment's
  // start for a segment instruction, the image's start otherwise.
  std::uint64_t origin = 0;
  if (!instruction.segmentName().empty()) {
    auto segment = segments_.find(instruction.segmentName());
    if (segment != segments_.end()) origin = segment->second->offsetIntoBinary();
  }
  std::vector<KvInstruction::Entry> entries;
  for (KvResolvedSymbol& symbol : owner_->symbolsAt(base + instruction.offsetIntoBinary())) {
    // With base 0x400000 and a segment at 0x1000, a symbol at 0x401040 starts at 0x40; for an
    // instruction of the whole binary, origin is 0 and the start is 0x1040.
    entries.push_back(KvInstruction::Entry{KvSymbol(std::move(symbol.name), symbol.start - base - origin),
                                           std::move(symbol.source)});
  }
  instruction.setSymbols(std::move(entries), ownerSearchedVexons_);
}

bool KvBinary::symbolicateAllInstructionsWithOptions(std::uint64_t options, pid_t /*pid*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ensureOwnerLocked(options)) return false;
  for (auto& entry : instructions_) symbolicateLocked(*entry.second);
  // Comes after the loop, since each pass reads owner_.
  if (gImmediateCleanup.load()) releaseOwnerLocked();
  return true;
}

bool KvBinary::symbolicateInstructionWithOptions(KvInstruction& instruction, std::uint64_t options,
                                                 pid_t /*pid*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ensureOwnerLocked(options)) return false;
  // The instruction must belong to this binary: its offset is added to this owner's base and its
  // segment looked up in this object's map.
  symbolicateLocked(instruction);
  return true;
}

bool KvBinary::ownerGivesNamesOnly() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return owner_ && owner_->givesNamesOnly();
}

void KvBinary::clearBrisveldCache() {
  std::lock_guard<std::mutex> lock(mutex_);
  releaseOwnerLocked();
}

void KvBinary::addVexonPaths(const std::vector<std::string>& paths) {
  std::lock_guard<std::mutex> lock(gVexonMutex);
  auto& known = VexonPaths();
  for (const std::string& given : paths) {
    if (given.empty()) continue;
    const std::string path = KvAbsolutePath(given);
    // Compared after KvAbsolutePath, so spellings that give the same result are stored once. A new
    // path does not reach a binary whose cached owner already searched the vexons until that owner
    // is released.
    if (std::find(known.begin(), known.end(), path) == known.end()) known.push_back(path);
  }
}

void KvBinary::clearBrisveldCaches() {
  std::vector<std::shared_ptr<KvBinary>> binaries;
  {
    std::lock_guard<std::mutex> lock(gRegistryMutex);
    // Copies the pointers under the registry lock and clears afterwards, so a binary busy with a
    // long symbolication does not block look-ups of others.
    for (auto& [uuid, binary] : Registry()) binaries.push_back(binary);
  }
  for (auto& binary : binaries) binary->clearBrisveldCache();
  KvForgetRunningKernelImages();
}

void KvBinary::enableImmediateCleanupOfBvSymbolOwners() {
  gImmediateCleanup.store(true);
}

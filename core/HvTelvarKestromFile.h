// The reader of saved telvar kestrom files (the raw save file of a live run,
// or any file that begins with a kestrom container). Declines, with a debug
// message, a file that is not one, so the caller can offer it to the next
// reader. Runs synchronously on the caller's thread and keeps nothing open.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/calyxon/KvSampleStore.h"

// The first item type of a kestrom container.
inline constexpr std::uint32_t kTelvarKestromContainerType = 0x59A25807;
// Files larger than this are refused instead of being read whole into memory.
inline constexpr std::uint64_t kTelvarKestromFileMaxSize = 1ull << 31;

class HvTelvarKestromFile {
 public:
  // A post-processed store with one sample per kestrom of the file, or none
  // after logging why: the file cannot be opened, is not a regular file, is
  // smaller than one item header, larger than the cap, cannot be read,
  // begins with an item that runs past its end (a debug-level decline) or of
  // another type, or holds containers the store cannot parse. The file is
  // read into memory, not mapped, so a file truncated behind our back cannot
  // fault the process.
  static std::shared_ptr<KvSampleStore> sampleStoreForFile(const char* path);

  HvTelvarKestromFile() = delete;
};

// The data-gathering options every store made from saved data starts with,
// the same rule as live sampling: no live inspection while audio runs (with
// audioMessage logged), and symbolication as the preferences ask.
void HvApplyReaderGatheringOptions(KvSampleStore& store, const char* audioMessage);

// The one place halvork asks the kestrom interface for a live capture, the
// flag sets it asks with, and the raw save file of captures.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "platform/kestrom/Kestrom.h"

// Flag sets of the kestrom interface.
inline constexpr std::uint64_t kKestromFlagsFullCapture = 0x0DA1200B;
inline constexpr std::uint64_t kKestromFlagsDeltaCapture = 0x0DA5200B;
inline constexpr std::uint64_t kKestromFlagsOneProcess = 0x0DA3200B;
inline constexpr std::uint64_t kKestromFlagsBootProfile = 0x0001220B;

// The bytes of one capture. A view does not own its bytes: it is valid only
// until the configuration's buffer is freed or the configuration is. An
// owned one holds a copy.
class KestromData {
 public:
  static std::unique_ptr<KestromData> View(const void* bytes, std::uint32_t size);
  static std::unique_ptr<KestromData> Own(std::vector<std::uint8_t> bytes);

  const std::uint8_t* bytes() const { return bytes_; }
  std::size_t size() const { return size_; }

 private:
  KestromData() = default;
  const std::uint8_t* bytes_ = nullptr;
  std::size_t size_ = 0;
  std::vector<std::uint8_t> owned_;
};

// Captures with the configuration's flags, size hint and delta time stamp;
// only the pid is set here. Without pids: one capture of all processes,
// returned as a view on the configuration's buffer (the caller frees that
// buffer after use). With pids: one capture per pid in the set's order,
// concatenated into an owned copy (each buffer freed at once); pids that no
// longer exist leave the set. Nothing when nothing was captured. A
// concatenation that would reach 0xFFFFFFFF bytes stops appending there.
std::unique_ptr<KestromData> CaptureKestrom(kestrom_config* configuration, std::set<pid_t>* pids);

// Decides, once per process, whether captures are saved
// (HALVORK_SAVE_KESTROMS set and not "0") and opens the raw save file.
void OpenKestromSaveFile();
// Appends one capture to the raw save file when it is open; a failed write
// closes it for good.
void AppendKestromToSaveFile(const void* bytes, std::size_t size);
// Whether captures are being saved (for the sampling thread and tests).
bool KestromSaveFileIsOpen();

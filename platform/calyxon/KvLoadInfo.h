// Load information of a process: one record per binary image (one ELF file,
// not one mapping), at the image's lowest mapped address. The kernel and its
// modules are images of pid 0.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/calyxon/KvUuid.h"
#include "platform/kestrom/ProcFs.h"
#include "platform/sys/Status.h"
#include "platform/sys/StatusOr.h"

class KvBinary;

struct KvLoadInfo {
  KvUuid uuid;
  std::string path;               // absolute path of the file, or the kernel's name for its own images
  std::string name;               // last path component
  std::uint64_t loadAddress = 0;  // lowest mapped address
  std::uint64_t size = 0;         // from the lowest to the highest mapped address
  std::uint64_t loadBias = 0;     // runtime address minus link-time address, where known
  std::uint64_t textAddress = 0;  // start of the executable part, where known
  std::uint64_t textSize = 0;
  bool isKernel = false;
  // Where symbolication attaches the binary of this image; empty until then.
  // The store itself never looks into it.
  std::shared_ptr<KvBinary> binary;

  bool containsAddress(std::uint64_t address) const {
    return address >= loadAddress && address - loadAddress < size;
  }
};

// The last path component ("/usr/lib/libc.so.6" -> "libc.so.6"); the whole
// text when it has no slash.
std::string KvLastPathComponent(std::string_view path);

// The path under which a line of /proc/PID/maps names an image: a mapped
// file by its path, the vdso as "linux-vdso.so.1". Nothing for a mapping of
// no file (anonymous, "[heap]", "[stack]", "[vvar]"), of an empty range, and
// of a file that is gone (" (deleted)", memfd names): there is no file left
// to name it by.
std::optional<std::string> KvImagePathOfMapping(const kestrom::MapEntry& mapping);

// The images of a live process: the mapped files of /proc/PID/maps, grouped
// per file, with the UUID from the build-id of the mapped file as the process
// sees it (/proc/PID/map_files), else the stable file-identity hash. Sorted by
// load address. Fails when the maps cannot be read (process gone, permission)
// or make no sense.
StatusOr<std::vector<KvLoadInfo>> ReadLoadInfoForPid(pid_t pid);

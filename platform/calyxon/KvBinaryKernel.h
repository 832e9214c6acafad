// The running kernel and its loaded modules as binary images, and their
// symbols from /proc/kallsyms.
//
// The kernel image starts at its "_text" symbol and ends at "_etext" (or just
// after its last text symbol); a module starts at its base in /proc/modules and spans the size
// given there. Offsets into these images count from those starts, so the
// capture, the printer and the symbolication agree. Both need the kernel to
// show real addresses to this process (root with CAP_SYSLOG, kptr_restrict
// below 2); otherwise there are no kernel images at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/calyxon/KvUuid.h"

class KvSymbolOwner;

// The name the running kernel's image goes by.
inline constexpr const char* kKvKernelImageName = "kernel";

struct KvKallsym {
  std::uint64_t address = 0;
  std::string name;
  std::string module;  // empty for the kernel itself
};

// The text symbols (types t, T, w, W) of /proc/kallsyms text, ascending by
// address. Malformed lines are skipped.
std::vector<KvKallsym> KvParseKallsyms(std::string_view text);

struct KvKernelImage {
  std::string name;  // kKvKernelImageName or the module name
  KvUuid uuid;
  std::uint64_t startAddress = 0;
  std::uint64_t endAddress = 0;  // exclusive
  bool isModule = false;
};

// The running kernel and every loaded module that has a build-id, in
// ascending start order. Read once and kept until KvForgetRunningKernelImages
// (KvBinary::clearBrisveldCaches calls it). Empty when the kernel hides its
// addresses. Thread-safe.
std::vector<KvKernelImage> KvRunningKernelImages();
void KvForgetRunningKernelImages();

// The name of the running kernel's or a loaded module's image of this UUID,
// as KvRunningKernelImages has it, without reading the kernel's symbol table
// when nothing has yet; nothing when the UUID is neither's.
std::optional<std::string> KvRunningKernelImageName(const KvUuid& uuid);

// A symbol owner over kallsyms for the kernel image or module of this UUID;
// null when the UUID is not that of the running kernel or a loaded module.
std::unique_ptr<KvSymbolOwner> KvMakeKernelSymbolOwner(const KvUuid& uuid);

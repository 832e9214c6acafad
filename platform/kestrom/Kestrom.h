// The kestrom interface: one capture of the stacks and scheduling state of
// every process asked for, delivered as a telvar container (Telvar.h).
//
// Ownership: a configuration owns the buffer of its last successful capture
// until kestrom_config_dealloc_buffer or kestrom_config_dealloc frees it;
// freeing the buffer keeps the configuration for another capture, and a
// capture while a buffer is still held is refused (EBUSY) so no caller can
// lose a buffer it still points into. Functions taking a null configuration
// answer EINVAL (or null / 0).
//
// Captures of all configurations are serialised behind one process-wide
// lock; a configuration itself must not be used by two threads at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <vector>

struct kestrom_config;

// Capture flag bits the engine reads.
inline constexpr std::uint64_t KESTROM_FLAG_DISPATCH_QUEUES = 0x00000001;  // nothing to record on Linux
inline constexpr std::uint64_t KESTROM_FLAG_USER_IMAGES = 0x00000002;
inline constexpr std::uint64_t KESTROM_FLAG_KERNEL_IMAGES = 0x00000008;
inline constexpr std::uint64_t KESTROM_FLAG_BOOT_PROFILE = 0x00000200;
inline constexpr std::uint64_t KESTROM_FLAG_IMPORTANCE_DONORS = 0x00002000;  // nothing to record on Linux
inline constexpr std::uint64_t KESTROM_FLAG_TELVAR = 0x00010000;
inline constexpr std::uint64_t KESTROM_FLAG_FAULT_STACKS =
    0x00020000;  // accepted; pages are read as they are
inline constexpr std::uint64_t KESTROM_FLAG_DELTA = 0x00040000;
inline constexpr std::uint64_t KESTROM_FLAG_FAULT_UUIDS = 0x00200000;  // accepted; build-ids are always read
inline constexpr std::uint64_t KESTROM_FLAG_NO_IO_STATS = 0x00800000;
inline constexpr std::uint64_t KESTROM_FLAG_WAIT_INFO = 0x01000000;
inline constexpr std::uint64_t KESTROM_FLAG_COALITION = 0x04000000;
inline constexpr std::uint64_t KESTROM_FLAG_INSTRUCTION_COUNTS = 0x08000000;  // nothing to record on Linux

// The root-owned file the boot profile is served from.
inline constexpr const char* kKestromBootProfilePath = "/var/lib/kestrom/bootprofile";

// Null only when memory runs out.
kestrom_config* kestrom_config_create();
int kestrom_config_set_flags(kestrom_config* config, std::uint64_t flags);
// -1 = all processes; 0 = the kernel.
int kestrom_config_set_pid(kestrom_config* config, int pid);
int kestrom_config_set_size_hint(kestrom_config* config, std::uint32_t bytes);
// The mach-absolute (CLOCK_MONOTONIC ns) reference of a delta capture; 0 = none.
int kestrom_config_set_delta_timestamp(kestrom_config* config, std::uint64_t timestamp);
// 0 on success; ENOENT when the pid does not exist; EBUSY while the previous
// buffer is still held; E2BIG when the buffer would reach 0xFFFFFFFF bytes;
// ENOTSUP for a boot profile when none is kept; EPERM for a boot-profile file
// that is not root-owned, is a link or is writable by others; EBADMSG when
// that file is not a valid container; another errno otherwise.
int kestrom_capture_with_config(kestrom_config* config);
void* kestrom_config_get_kestrom_buffer(kestrom_config* config);
std::uint32_t kestrom_config_get_kestrom_size(kestrom_config* config);
int kestrom_config_dealloc_buffer(kestrom_config* config);
int kestrom_config_dealloc(kestrom_config* config);

namespace kestrom {

// Against which earlier capture a delta capture judges a thread unchanged.
// Kept per configuration; the engine fills it.
struct DeltaReference;

struct CaptureRequest {
  std::uint64_t flags = 0;
  int pid = -1;
  std::uint32_t sizeHint = 0;
  std::uint64_t deltaTimestamp = 0;
  const void* configuration = nullptr;  // identity of the asking configuration
  DeltaReference* reference = nullptr;  // its delta state (may be null)
};

// Where captures come from: the live engine, or a replay for tests.
class KestromBackend {
 public:
  virtual ~KestromBackend() = default;
  // Appends one container (or, for a boot profile, the profile) to out and
  // answers 0, or answers an errno and leaves out as it found it.
  virtual int capture(const CaptureRequest& request, std::vector<std::uint8_t>* out) = 0;
  // A configuration was freed: what is kept for later captures may be let
  // go once nothing uses it.
  virtual void configurationFreed() {}
};

// The live engine on this machine.
std::shared_ptr<KestromBackend> LiveKestromBackend();
// Replaces the backend behind the kestrom_* calls; null restores the live
// engine. Answers the previous one.
std::shared_ptr<KestromBackend> SetKestromBackend(std::shared_ptr<KestromBackend> backend);

}  // namespace kestrom

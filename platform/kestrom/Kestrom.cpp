/*
 * Puts a set of plain functions over a replaceable capture backend. A configuration collects
 * settings, kestrom_capture_with_config copies them into a CaptureRequest and gives the backend
 * the configuration's own buffer to fill, and the getters expose that buffer until it is released.
 * holdsBuffer ties these steps together: only a successful capture sets it, and it must be cleared
 * before the next one. The current backend is process-wide; gBackendMutex is held while its
 * pointer is read or swapped, but not during a capture.
 */
#include "platform/kestrom/Kestrom.h"

#include <cerrno>
#include <mutex>
#include <new>

#include "platform/kestrom/CaptureEngine.h"

struct kestrom_config {
  std::uint64_t flags = 0;
  int pid = -1;
  std::uint32_t sizeHint = 0;
  std::uint64_t deltaTimestamp = 0;
  // The getters and the EBUSY check go by this flag, not by whether buffer is empty.
  bool holdsBuffer = false;
  std::vector<std::uint8_t> buffer;
  kestrom::DeltaReference reference;
};

namespace kestrom {
namespace {

std::mutex gBackendMutex;

std::shared_ptr<KestromBackend>& CurrentBackend() {
  static std::shared_ptr<KestromBackend> backend;
  return backend;
}

std::shared_ptr<KestromBackend> Backend() {
  std::lock_guard<std::mutex> lock(gBackendMutex);
  if (!CurrentBackend()) CurrentBackend() = LiveKestromBackend();
  return CurrentBackend();
}

// The backend captures went to, if any: freeing a configuration never
// brings up the live engine just to tell it.
std::shared_ptr<KestromBackend> BackendInUse() {
  std::lock_guard<std::mutex> lock(gBackendMutex);
  return CurrentBackend();
}

}  // namespace

// Backend and SetKestromBackend call this with gBackendMutex held, so it must not take that mutex
// itself.
std::shared_ptr<KestromBackend> LiveKestromBackend() {
  static std::shared_ptr<KestromBackend> live = std::make_shared<CaptureEngine>();
  return live;
}

std::shared_ptr<KestromBackend> SetKestromBackend(std::shared_ptr<KestromBackend> backend) {
  std::lock_guard<std::mutex> lock(gBackendMutex);
  std::shared_ptr<KestromBackend> previous = CurrentBackend() ? CurrentBackend() : LiveKestromBackend();
  CurrentBackend() = std::move(backend);
  return previous;
}

}  // namespace kestrom

kestrom_config* kestrom_config_create() {
  return new (std::nothrow) kestrom_config();
}

int kestrom_config_set_flags(kestrom_config* config, std::uint64_t flags) {
  if (!config) return EINVAL;
  config->flags = flags;
  return 0;
}

int kestrom_config_set_pid(kestrom_config* config, int pid) {
  if (!config) return EINVAL;
  config->pid = pid;
  return 0;
}

int kestrom_config_set_size_hint(kestrom_config* config, std::uint32_t bytes) {
  if (!config) return EINVAL;
  config->sizeHint = bytes;
  return 0;
}

int kestrom_config_set_delta_timestamp(kestrom_config* config, std::uint64_t timestamp) {
  if (!config) return EINVAL;
  config->deltaTimestamp = timestamp;
  return 0;
}

int kestrom_capture_with_config(kestrom_config* config) {
  if (!config) return EINVAL;
  if (config->holdsBuffer) return EBUSY;
  kestrom::CaptureRequest request;
  request.flags = config->flags;
  request.pid = config->pid;
  request.sizeHint = config->sizeHint;
  request.deltaTimestamp = config->deltaTimestamp;
  request.configuration = config;
  request.reference = &config->reference;
  config->buffer.clear();
  // The shared pointer lives until the call returns, so a backend replaced meanwhile is not
  // destroyed under this capture.
  int result = kestrom::Backend()->capture(request, &config->buffer);
  if (result == 0 && config->buffer.size() >= kestrom::kMaxKestromBytes) result = E2BIG;
  if (result != 0) {
    // clear() would keep the capacity; the swap gives the memory of a failed capture back.
    std::vector<std::uint8_t>().swap(config->buffer);
    return result;
  }
  config->holdsBuffer = true;
  return 0;
}

void* kestrom_config_get_kestrom_buffer(kestrom_config* config) {
  if (!config || !config->holdsBuffer) return nullptr;
  return config->buffer.data();
}

std::uint32_t kestrom_config_get_kestrom_size(kestrom_config* config) {
  if (!config || !config->holdsBuffer) return 0;
  return static_cast<std::uint32_t>(config->buffer.size());
}

int kestrom_config_dealloc_buffer(kestrom_config* config) {
  if (!config) return EINVAL;
  // Keep the capacity: the next capture of a recycled configuration is
  // about as large.
  config->buffer.clear();
  config->holdsBuffer = false;
  return 0;
}

int kestrom_config_dealloc(kestrom_config* config) {
  if (!config) return EINVAL;
  delete config;
  // Told after the delete, so the configuration's reference is already destroyed when the backend
  // looks at what is still in use.
  if (auto backend = kestrom::BackendInUse()) backend->configurationFreed();
  return 0;
}

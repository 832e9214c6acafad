/*
 * A one-way process flag turns lookups off; until it is set, each check reads the environment
 * again, and only the exact value "1" denies.
 */
#include "platform/zelq/Bootstrap.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace zelq {

namespace {
std::atomic<bool> gBootstrapCleared{false};
}

void ClearBootstrapPort() {
  gBootstrapCleared.store(true, std::memory_order_release);
}

bool BootstrapAvailable() {
  if (gBootstrapCleared.load(std::memory_order_acquire)) return false;
  const char* null = std::getenv("ZELQ_NULL_BOOTSTRAP");
  return null == nullptr || std::strcmp(null, "1") != 0;
}

}  // namespace zelq

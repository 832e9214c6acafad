/*
 * Keeps one constant-initialised crash record whose version word is in place before any code of
 * the process runs.
 */
#include "platform/sys/CrashAnnotation.h"

#include <atomic>

namespace sys {

namespace {
__attribute__((section("halvork_crash_info"), used))
CrashAnnotation gCrashAnnotation = {{kCrashAnnotationVersion, 0, 0, 0, 0, 0, 0, 0}};
}  // namespace

CrashAnnotation& TheCrashAnnotation() {
  return gCrashAnnotation;
}

// Release order lets a thread that acquires the word also see the text written before the call.
void SetCrashMessage(const char* message) {
  std::atomic_ref<std::uint64_t>(gCrashAnnotation.words[1])
      .store(reinterpret_cast<std::uintptr_t>(message), std::memory_order_release);
}

}  // namespace sys

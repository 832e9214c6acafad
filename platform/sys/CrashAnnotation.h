// The crash annotation record: eight 64-bit words in a section of its own
// ("halvork_crash_info") that a crash collector finds in a dying process.
// Word 0 is the layout version (5), word 1 the address of the message text.
#pragma once

#include <cstdint>

namespace sys {

struct CrashAnnotation {
  std::uint64_t words[8];
};

inline constexpr std::uint64_t kCrashAnnotationVersion = 5;

// The process's record.
CrashAnnotation& TheCrashAnnotation();

// Points word 1 at a message that lives for the rest of the process.
void SetCrashMessage(const char* message);

}  // namespace sys

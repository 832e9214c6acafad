// The test binaries' own definition of sys::SystemRoot: the machine's trees,
// until a test puts a tree of its own in the place of one for its scope.
#pragma once

#include <optional>
#include <string>

#include "platform/sys/SystemRoots.h"

namespace testsupport {

// Points one tree at a directory for as long as it lives, then puts back
// what was there. Readers on other threads (the sampling thread asking about
// audio) see the change at their next read.
class ScopedSystemRoot {
 public:
  ScopedSystemRoot(sys::SystemTree tree, std::string root);
  ~ScopedSystemRoot();
  ScopedSystemRoot(const ScopedSystemRoot&) = delete;
  ScopedSystemRoot& operator=(const ScopedSystemRoot&) = delete;

 private:
  sys::SystemTree tree_;
  std::optional<std::string> previous_;
};

}  // namespace testsupport

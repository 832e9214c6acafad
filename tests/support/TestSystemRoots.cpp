/*
 * Answers where each system tree lives from a table of overrides, falling back to the machine's
 * own path for a tree without one. A scoped object fills its tree's slot and later restores it;
 * one mutex guards every access, so readers on other threads get a whole string.
 */
#include "tests/support/TestSystemRoots.h"

#include <array>
#include <mutex>
#include <utility>

namespace {

// Indexed by the numeric value of sys::SystemTree, so the order here must follow that enum.
constexpr std::array<const char*, 3> kMachineRoots = {"/sys", "/proc/asound", "/proc/pressure"};

std::mutex gRootsMutex;
std::array<std::optional<std::string>, 3> gRoots;

std::size_t IndexOf(sys::SystemTree tree) {
  return static_cast<std::size_t>(tree);
}

}  // namespace

namespace sys {

std::string SystemRoot(SystemTree tree) {
  std::lock_guard<std::mutex> lock(gRootsMutex);
  const std::optional<std::string>& root = gRoots[IndexOf(tree)];
  return root ? *root : kMachineRoots[IndexOf(tree)];
}

}  // namespace sys

namespace testsupport {

ScopedSystemRoot::ScopedSystemRoot(sys::SystemTree tree, std::string root) : tree_(tree) {
  std::lock_guard<std::mutex> lock(gRootsMutex);
  // Keeping the earlier override lets scopes on one tree nest, provided they end in reverse order.
  previous_ = std::exchange(gRoots[IndexOf(tree)], std::move(root));
}

ScopedSystemRoot::~ScopedSystemRoot() {
  std::lock_guard<std::mutex> lock(gRootsMutex);
  gRoots[IndexOf(tree_)] = std::move(previous_);
}

}  // namespace testsupport

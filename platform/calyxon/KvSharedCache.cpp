/*
 * Keeps one process-wide, mutex-guarded list of symbol directories, stored as absolute paths.
 */
#include "platform/calyxon/KvSharedCache.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <mutex>

namespace {
std::mutex gMutex;
// Callers hold gMutex while they use the returned reference.
std::vector<std::string>& Dirs() {
  static std::vector<std::string> dirs;
  return dirs;
}
}  // namespace

std::string KvAbsolutePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

void KvSharedCache::addLrxSymDir(const std::string& given) {
  if (given.empty()) return;
  // Made absolute before the duplicate check: from /a, "sym" and "/a/sym" count as one.
  const std::string directory = KvAbsolutePath(given);
  std::lock_guard<std::mutex> lock(gMutex);
  auto& dirs = Dirs();
  if (std::find(dirs.begin(), dirs.end(), directory) == dirs.end()) dirs.push_back(directory);
}

// Returns a copy, so callers iterate without the lock.
std::vector<std::string> KvSharedCache::lrxSymDirs() {
  std::lock_guard<std::mutex> lock(gMutex);
  return Dirs();
}

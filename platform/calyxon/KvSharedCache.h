// Extra places of symbol files for the whole process: each directory added is
// one more root of separate debug files by build-id
// (DIR/.build-id/xx/rest.debug), searched by every later symbolication,
// whether or not it asks for debug-symbol bundles. Thread-safe.
#pragma once

#include <string>
#include <vector>

class KvSharedCache {
 public:
  // Adds a root (a relative path counts from the current directory at the
  // time of the call); a repeated directory is kept once. Never fails: a directory
  // that does not exist simply yields nothing.
  static void addLrxSymDir(const std::string& directory);
  // The roots added so far, in the order added.
  static std::vector<std::string> lrxSymDirs();
};

// path made absolute against the current directory; unchanged when it already
// is, or when the current directory cannot be read.
std::string KvAbsolutePath(const std::string& path);

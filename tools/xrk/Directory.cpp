/*
 * Lists a directory through a descriptor opened relative to atFd, keeping the names that parse as
 * numbers.
 */
#include "tools/xrk/Directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>

#include "tools/toolkit/Text.h"

namespace xrk {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using ScopedDir = std::unique_ptr<DIR, DirCloser>;

}  // namespace

StatusOr<std::vector<int>> NumericEntries(int atFd, const char* path) {
  int fd = ::openat(atFd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Status::FromErrno("open", path);
  ScopedDir dir(::fdopendir(fd));
  if (!dir) {
    // Taken before close, which may overwrite errno. A failed fdopendir leaves the descriptor with
    // the caller; after a successful one dir closes it.
    Status status = Status::FromErrno("fdopendir", path);
    ::close(fd);
    return status;
  }
  std::vector<int> numbers;
  // procfs refuses a listing it may not show in readdir, not in open.
  for (;;) {
    // A null entry means either the end or an error, and readdir leaves errno alone at the end.
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (entry == nullptr && errno != 0) return Status::FromErrno("readdir", path);
    if (entry == nullptr) break;
    int number = 0;
    if (toolkit::ParseWhole(std::string_view(entry->d_name), number)) numbers.push_back(number);
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

}  // namespace xrk

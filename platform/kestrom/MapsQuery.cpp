#include "platform/kestrom/MapsQuery.h"

#include <sys/ioctl.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace kestrom {
namespace {

// The maps query of the procfs ABI (linux/fs.h from 6.11 on), declared here
// because the installed kernel headers may predate it. The layout and the
// request number are the kernel's and never change; a kernel that answers
// with a larger structure fills only the fields this one names, since the
// size field says how much the caller knows of.
struct MapsQueryArgs {
  std::uint64_t size;
  std::uint64_t queryFlags;
  std::uint64_t queryAddr;
  std::uint64_t vmaStart;
  std::uint64_t vmaEnd;
  std::uint64_t vmaFlags;
  std::uint64_t vmaPageSize;
  std::uint64_t vmaOffset;
  std::uint64_t inode;
  std::uint32_t devMajor;
  std::uint32_t devMinor;
  std::uint32_t vmaNameSize;
  std::uint32_t buildIdSize;
  std::uint64_t vmaNameAddr;
  std::uint64_t buildIdAddr;
};
static_assert(sizeof(MapsQueryArgs) == 104);
constexpr unsigned long kMapsQueryRequest = _IOWR('f', 17, MapsQueryArgs);
// The mapping at the address asked or else the next one above it, of those
// backed by a file.
constexpr std::uint64_t kCoveringOrNext = 0x10;
constexpr std::uint64_t kFileBacked = 0x20;

// The mapping that holds the address, when asked without kCoveringOrNext.
constexpr std::uint64_t kCovering = 0;

// The first mapping at or above address among those flags select; false at
// the end of the address space (ENOENT) or on a failure, told by error.
// name, when given, receives the mapping's path (at most PATH_MAX bytes with
// its terminating zero, as the kernel writes it).
bool Query(int mapsFd, std::uint64_t address, std::uint64_t flags, MapsQueryArgs& args, int& error,
           char* name = nullptr) {
  std::memset(&args, 0, sizeof args);
  args.size = sizeof args;
  args.queryFlags = flags;
  args.queryAddr = address;
  if (name != nullptr) {
    args.vmaNameAddr = reinterpret_cast<std::uintptr_t>(name);
    args.vmaNameSize = PATH_MAX;
  }
  if (::ioctl(mapsFd, kMapsQueryRequest, &args) == 0) return true;
  error = errno == ENOENT ? 0 : errno;
  return false;
}

bool QueryFrom(int mapsFd, std::uint64_t address, std::uint64_t flags, MapsQueryArgs& args, int& error,
               char* name = nullptr) {
  return Query(mapsFd, address, kCoveringOrNext | flags, args, error, name);
}

}  // namespace

Status QueryFileMappings(int mapsFd, std::vector<FileMapping>& out) {
  out.clear();
  MapsQueryArgs args;
  std::uint64_t address = 0;
  int error = 0;
  char name[PATH_MAX];
  while (QueryFrom(mapsFd, address, kFileBacked, args, error, name)) {
    FileMapping mapping{args.vmaStart, args.vmaEnd,   args.vmaFlags, args.vmaOffset, args.inode,
                        args.devMajor, args.devMinor, false,         std::string()};
    // The size the kernel gives back counts the terminating zero.
    if (args.vmaNameSize > 0) mapping.path.assign(name, args.vmaNameSize - 1);
    // Only another mapping inside a gap between two of one file's mappings
    // tells the images apart; a gap with nothing in it is no mapping.
    if (!out.empty() && out.back().end != mapping.start && out.back().inode == mapping.inode &&
        out.back().devMajor == mapping.devMajor && out.back().devMinor == mapping.devMinor) {
      MapsQueryArgs between;
      if (QueryFrom(mapsFd, out.back().end, 0, between, error)) {
        mapping.separated = between.vmaStart < mapping.start;
      } else if (error != 0) {
        break;
      }
    }
    out.push_back(std::move(mapping));
    if (args.vmaEnd <= address) break;  // no progress: never loop on a confused answer
    address = args.vmaEnd;
  }
  if (error != 0) return Status::Error("ioctl(maps query)", {}, error);
  return Status::Ok();
}

std::optional<MappingRange> QueryMappingAt(int mapsFd, std::uint64_t address) {
  MapsQueryArgs args;
  int error = 0;
  if (mapsFd < 0 || !Query(mapsFd, address, kCovering, args, error) || args.vmaStart > address ||
      address >= args.vmaEnd)
    return std::nullopt;
  return MappingRange{args.vmaStart, args.vmaEnd};
}

bool MapsWatch::unchangedSinceLastLook(int mapsFd) {
  if (refused_ || mapsFd < 0) {
    known_ = false;
    return false;
  }
  Status status = QueryFileMappings(mapsFd, now_);
  if (!status) {
    refused_ = status.error() == ENOTTY || status.error() == EINVAL;
    known_ = false;
    return false;
  }
  bool same = known_ && now_ == last_;
  last_.swap(now_);
  known_ = true;
  return same;
}

}  // namespace kestrom

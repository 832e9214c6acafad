/*
 * Builds the list of a process's images from its maps text. ReadLoadInfoForPid reads and parses
 * /proc/PID/maps, GroupByFile folds the lines into one MappedFile per device, inode and path, and
 * files with no executable mapping are dropped. The ones left get a UUID, from process memory for
 * the vdso and from the mapped file otherwise. An image whose UUID cannot be found stays in the
 * list; only failing to read or parse the maps fails the whole call.
 */
#include "platform/calyxon/KvLoadInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <tuple>

#include "platform/kestrom/ElfFiles.h"
#include "platform/sys/ScopedFd.h"

namespace {

// Has no slash, so it can never equal the path of a mapped file, which must begin with one.
// ReadLoadInfoForPid relies on this to tell the vdso apart.
constexpr const char kVdsoName[] = "linux-vdso.so.1";
constexpr std::string_view kDeletedMark = " (deleted)";
// A maps file larger than this is no process's honest one.
constexpr std::size_t kMaxMapsBytes = std::size_t{64} << 20;
// The vdso is a page or two; more is no vdso.
constexpr std::uint64_t kMaxVdsoBytes = std::uint64_t{1} << 20;

std::optional<KvUuid> UuidOfElf(Elf* elf) {
  std::optional<kestrom::BuildId> id = kestrom::BuildIdOfElf(elf);
  if (!id) return std::nullopt;
  return KvUuid::FromBuildId(id->data(), id->size());
}

std::optional<KvUuid> BuildIdOfFd(int fd) {
  kestrom::ElfPtr elf = kestrom::ElfOfFile(fd);
  return UuidOfElf(elf.get());
}

// The vdso has no file to open, so its bytes are copied out of the running process and parsed as
// an ELF image in memory.
std::optional<KvUuid> BuildIdOfVdso(pid_t pid, std::uint64_t start, std::uint64_t size) {
  // The size comes from the maps text, so it is bounded before a buffer of that size is allocated.
  if (size == 0 || size > kMaxVdsoBytes) return std::nullopt;
  std::string bytes(size, '\0');
  struct iovec local = {bytes.data(), bytes.size()};
  struct iovec remote = {reinterpret_cast<void*>(start), bytes.size()};
  // A partial copy counts as failure too: the ELF parser must not see a tail of zeros that the
  // process does not have.
  if (process_vm_readv(pid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(bytes.size()))
    return std::nullopt;
  kestrom::ElfPtr elf = kestrom::ElfOfMemory(bytes.data(), bytes.size());
  return UuidOfElf(elf.get());
}

// Reads until end of file, since files under /proc do not report their size beforehand.
StatusOr<std::string> ReadMapsText(const std::string& path) {
  ScopedFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Status::FromErrno("open", path);
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::FromErrno("read", path);
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Checked after each chunk, so the text passes the cap by at most one buffer before the read
    // is given up.
    if (text.size() > kMaxMapsBytes) return Status::Error("read", path, EFBIG);
  }
  return text;
}

// The mappings of one file (one device, inode and path) together.
struct MappedFile {
  std::uint64_t start = 0;     // of the lowest mapping
  std::uint64_t startEnd = 0;  // end of that mapping, which names it in map_files
  std::uint64_t end = 0;       // of the highest mapping
  std::uint64_t device = 0;    // makedev(major, minor)
  std::uint64_t inode = 0;
  bool executable = false;  // some mapping of it is
};
using MappedFileKey = std::tuple<std::uint64_t, std::uint64_t, std::string>;

// Lines of one file may come in any order. Mappings 0x1000-0x2000 and 0x3000-0x4000 of one file
// give start 0x1000, startEnd 0x2000 and end 0x4000, so the image size becomes 0x3000, gap
// included.
std::map<MappedFileKey, MappedFile> GroupByFile(const std::vector<kestrom::MapEntry>& maps) {
  std::map<MappedFileKey, MappedFile> files;
  for (const kestrom::MapEntry& mapping : maps) {
    std::optional<std::string> path = KvImagePathOfMapping(mapping);
    if (!path) continue;
    const std::uint64_t device = makedev(mapping.devMajor, mapping.devMinor);
    auto [it, inserted] = files.try_emplace(
        MappedFileKey{device, mapping.inode, std::move(*path)},
        MappedFile{mapping.start, mapping.end, mapping.end, device, mapping.inode, mapping.executable});
    if (inserted) continue;
    MappedFile& file = it->second;
    // start and startEnd must move together: they are the two halves of one map_files name, and a
    // mixed pair would name no mapping.
    if (mapping.start < file.start) {
      file.start = mapping.start;
      file.startEnd = mapping.end;
    }
    file.end = std::max(file.end, mapping.end);
    file.executable = file.executable || mapping.executable;
  }
  return files;
}

// The UUID of a mapped file, read from the file as the process mapped it,
// not whatever the path names now.
std::optional<KvUuid> UuidOfMappedFile(const std::string& procDir, const std::string& path,
                                       const MappedFile& file) {
  char name[64];
  // Entries of map_files are named by the exact range of one mapping in hex without 0x, hence
  // startEnd here and not end.
  std::snprintf(name, sizeof name, "/map_files/%llx-%llx", static_cast<unsigned long long>(file.start),
                static_cast<unsigned long long>(file.startEnd));
  ScopedFd fd(open((procDir + name).c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid()) {
    // map_files needs privileges; the path will do when it still names
    // the very file that is mapped (same device and inode).
    fd.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    // O_NONBLOCK above keeps the open from hanging if the path is a FIFO by now; a file that is
    // not the mapped one is let go here.
    if (fd.valid() && (fstat(fd.get(), &st) != 0 || st.st_dev != file.device || st.st_ino != file.inode)) {
      fd.reset();
    }
  }
  // st is still unset when map_files opened at once, so fstat runs again for both ways;
  // FromFileIdentity below needs it filled.
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (std::optional<KvUuid> uuid = BuildIdOfFd(fd.get())) return uuid;
  return KvUuid::FromFileIdentity(path, st);
}

}  // namespace

std::string KvLastPathComponent(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<std::string> KvImagePathOfMapping(const kestrom::MapEntry& mapping) {
  // Refusing empty and reversed ranges here keeps the later end minus start from wrapping around.
  if (mapping.end <= mapping.start) return std::nullopt;
  if (mapping.path == "[vdso]") return std::string(kVdsoName);
  if (mapping.path.starts_with('/') && !mapping.path.ends_with(kDeletedMark)) return mapping.path;
  return std::nullopt;
}

StatusOr<std::vector<KvLoadInfo>> ReadLoadInfoForPid(pid_t pid) {
  const std::string procDir = "/proc/" + std::to_string(pid);
  StatusOr<std::string> text = ReadMapsText(procDir + "/maps");
  if (!text.ok()) return text.status();
  std::optional<std::vector<kestrom::MapEntry>> maps = kestrom::ParseMaps(*text);
  if (!maps) return Status::Error("parse", procDir + "/maps", EINVAL);

  std::vector<KvLoadInfo> images;
  for (const auto& [key, file] : GroupByFile(*maps)) {
    // Tested only after grouping, because the lowest mapping of an image is often a read-only one:
    // dropping lines earlier would move loadAddress up.
    if (!file.executable) continue;  // data files mapped by the process are no images
    KvLoadInfo image;
    image.path = std::get<2>(key);
    image.name = KvLastPathComponent(image.path);
    image.loadAddress = file.start;
    image.size = file.end - file.start;
    std::optional<KvUuid> uuid = image.path == kVdsoName ? BuildIdOfVdso(pid, image.loadAddress, image.size)
                                                         : UuidOfMappedFile(procDir, image.path, file);
    // Without a UUID the image keeps a default one, so its addresses can still be attributed to a
    // path.
    image.uuid = uuid.value_or(KvUuid());
    images.push_back(std::move(image));
  }
  // The map yields files by device, inode and path, so the address order has to be made here.
  std::sort(images.begin(), images.end(),
            [](const KvLoadInfo& a, const KvLoadInfo& b) { return a.loadAddress < b.loadAddress; });
  return images;
}

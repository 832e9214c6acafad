#include "platform/calyxon/KvLoadInfo.h"

#include <elf.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <tuple>

#include "platform/sys/ScopedFd.h"

namespace {

constexpr const char kVdsoName[] = "linux-vdso.so.1";

bool ParseHex(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return error == std::errc() && end == text.data() + text.size();
}

std::string_view NextField(std::string_view& line) {
  std::size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  std::size_t end = line.find(' ');
  std::string_view field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

struct ElfDeleter {
  void operator()(Elf* elf) const { elf_end(elf); }
};
using ElfPtr = std::unique_ptr<Elf, ElfDeleter>;

// The GNU build-id of an ELF image: from its note segments, else its note sections.
std::optional<KvUuid> BuildIdOfElf(Elf* elf) {
  if (elf == nullptr || elf_kind(elf) != ELF_K_ELF) return std::nullopt;
  auto fromNotes = [](Elf_Data* data) -> std::optional<KvUuid> {
    if (data == nullptr) return std::nullopt;
    GElf_Nhdr header;
    std::size_t nameOffset = 0;
    std::size_t descOffset = 0;
    std::size_t offset = 0;
    while (offset < data->d_size &&
           (offset = gelf_getnote(data, offset, &header, &nameOffset, &descOffset)) > 0) {
      const char* bytes = static_cast<const char*>(data->d_buf);
      if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 &&
          std::memcmp(bytes + nameOffset, "GNU", 4) == 0) {
        return KvUuid::FromBuildId(bytes + descOffset, header.n_descsz);
      }
    }
    return std::nullopt;
  };
  std::size_t count = 0;
  if (elf_getphdrnum(elf, &count) == 0) {
    for (std::size_t i = 0; i < count; ++i) {
      GElf_Phdr phdr;
      if (gelf_getphdr(elf, static_cast<int>(i), &phdr) == nullptr || phdr.p_type != PT_NOTE) continue;
      if (std::optional<KvUuid> uuid = fromNotes(
              elf_getdata_rawchunk(elf, static_cast<off_t>(phdr.p_offset), phdr.p_filesz, ELF_T_NHDR))) {
        return uuid;
      }
    }
  }
  Elf_Scn* section = nullptr;
  while ((section = elf_nextscn(elf, section)) != nullptr) {
    GElf_Shdr shdr;
    if (gelf_getshdr(section, &shdr) == nullptr || shdr.sh_type != SHT_NOTE) continue;
    if (std::optional<KvUuid> uuid = fromNotes(elf_getdata(section, nullptr))) return uuid;
  }
  return std::nullopt;
}

std::optional<KvUuid> BuildIdOfFd(int fd) {
  elf_version(EV_CURRENT);
  ElfPtr elf(elf_begin(fd, ELF_C_READ_MMAP, nullptr));
  return BuildIdOfElf(elf.get());
}

std::optional<KvUuid> BuildIdOfVdso(pid_t pid, std::uint64_t start, std::uint64_t size) {
  if (size == 0 || size > (1u << 20)) return std::nullopt;
  std::string bytes(size, '\0');
  struct iovec local = {bytes.data(), bytes.size()};
  struct iovec remote = {reinterpret_cast<void*>(start), bytes.size()};
  if (process_vm_readv(pid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(bytes.size()))
    return std::nullopt;
  elf_version(EV_CURRENT);
  ElfPtr elf(elf_memory(bytes.data(), bytes.size()));
  return BuildIdOfElf(elf.get());
}

}  // namespace

std::string KvLastPathComponent(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::vector<KvMapsEntry> ParseProcMaps(std::string_view text) {
  std::vector<KvMapsEntry> entries;
  while (!text.empty()) {
    std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);

    std::string_view range = NextField(line);
    std::string_view perms = NextField(line);
    std::string_view offset = NextField(line);
    std::string_view device = NextField(line);
    std::string_view inode = NextField(line);
    std::size_t pathStart = line.find_first_not_of(' ');
    if (pathStart == std::string_view::npos) continue;  // anonymous
    std::string_view path = line.substr(pathStart);

    KvMapsEntry entry;
    std::size_t dash = range.find('-');
    std::size_t colon = device.find(':');
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    if (dash == std::string_view::npos || colon == std::string_view::npos || perms.size() < 4 ||
        !ParseHex(range.substr(0, dash), entry.start) || !ParseHex(range.substr(dash + 1), entry.end) ||
        entry.end <= entry.start || !ParseHex(offset, entry.offset) ||
        !ParseHex(device.substr(0, colon), major) || !ParseHex(device.substr(colon + 1), minor)) {
      continue;
    }
    auto [end, error] = std::from_chars(inode.data(), inode.data() + inode.size(), entry.inode);
    if (error != std::errc() || end != inode.data() + inode.size()) continue;
    entry.device = makedev(static_cast<unsigned>(major), static_cast<unsigned>(minor));
    entry.executable = perms[2] == 'x';
    if (path == "[vdso]") {
      entry.path = kVdsoName;
    } else if (path.front() == '/' && !path.ends_with(" (deleted)")) {
      entry.path = std::string(path);
    } else {
      continue;  // [heap], [stack], [vvar], deleted files, memfd names
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

Status ReadLoadInfoForPid(pid_t pid, std::vector<KvLoadInfo>& out) {
  out.clear();
  std::string base = "/proc/" + std::to_string(pid);
  ScopedFd fd(open((base + "/maps").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Status::FromErrno("open", base + "/maps");
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0) return Status::FromErrno("read", base + "/maps");
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > (64u << 20)) return Status::Error("read", base + "/maps", EFBIG);
  }

  // One image per file: the mappings of one (device, inode, path) together.
  struct Group {
    KvMapsEntry first;
    std::uint64_t end = 0;
    bool executable = false;
  };
  std::map<std::tuple<std::uint64_t, std::uint64_t, std::string>, Group> groups;
  for (const KvMapsEntry& entry : ParseProcMaps(text)) {
    auto key = std::make_tuple(entry.device, entry.inode, entry.path);
    auto [it, inserted] = groups.try_emplace(key, Group{entry, entry.end, entry.executable});
    if (!inserted) {
      if (entry.start < it->second.first.start) it->second.first = entry;
      it->second.end = std::max(it->second.end, entry.end);
      it->second.executable = it->second.executable || entry.executable;
    }
  }
  for (const auto& [key, group] : groups) {
    if (!group.executable) continue;  // data files mapped by the process are no images
    KvLoadInfo image;
    image.path = group.first.path;
    image.name = KvLastPathComponent(image.path);
    image.loadAddress = group.first.start;
    image.size = group.end - group.first.start;
    std::optional<KvUuid> uuid;
    if (image.path == kVdsoName) {
      uuid = BuildIdOfVdso(pid, image.loadAddress, image.size);
    } else {
      // The file as the process mapped it, not whatever the path names now.
      char name[64];
      std::snprintf(name, sizeof name, "/map_files/%llx-%llx",
                    static_cast<unsigned long long>(group.first.start),
                    static_cast<unsigned long long>(group.first.end));
      ScopedFd imageFd(open((base + name).c_str(), O_RDONLY | O_CLOEXEC));
      struct stat st {};
      if (!imageFd.valid()) {
        // map_files needs privileges; the path will do when it still names
        // the very file that is mapped (same device and inode).
        imageFd.reset(open(image.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (imageFd.valid() && (fstat(imageFd.get(), &st) != 0 || st.st_dev != group.first.device ||
                                st.st_ino != group.first.inode)) {
          imageFd.reset();
        }
      }
      if (imageFd.valid() && fstat(imageFd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
        uuid = BuildIdOfFd(imageFd.get());
        if (!uuid) uuid = KvUuid::FromFileIdentity(image.path, st);
      }
    }
    image.uuid = uuid.value_or(KvUuid());
    out.push_back(std::move(image));
  }
  std::sort(out.begin(), out.end(),
            [](const KvLoadInfo& a, const KvLoadInfo& b) { return a.loadAddress < b.loadAddress; });
  return Status::Ok();
}

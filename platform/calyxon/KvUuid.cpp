#include "platform/calyxon/KvUuid.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 128-bit FNV-1a: a fixed, documented function, so the identity of a file
// without build-id does not depend on the standard library's hash.
class Fnv128 {
 public:
  void add(const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
      state_ ^= p[i];
      state_ *= kPrime;
    }
  }
  void addU64(std::uint64_t value) {
    unsigned char le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>(value >> (8 * i));
    add(le, sizeof le);
  }
  KvUuid::Bytes digest() const {
    KvUuid::Bytes out;
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = static_cast<std::uint8_t>(state_ >> (8 * (out.size() - 1 - i)));
    return out;
  }

 private:
  static constexpr unsigned __int128 kPrime =
      (static_cast<unsigned __int128>(1) << 88) | (static_cast<unsigned __int128>(1) << 8) | 0x3b;
  unsigned __int128 state_ =
      (static_cast<unsigned __int128>(0x6c62272e07bb0142ull) << 64) | 0x62b821756295c58dull;
};

bool FillRandom(void* buffer, std::size_t size) {
  auto* p = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = getrandom(p + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (done == size) return true;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (done < size) {
    ssize_t n = read(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  return done == size;
}

}  // namespace

std::optional<KvUuid> KvUuid::FromString(std::string_view text) {
  const bool dashed = text.size() == 36;
  if (!dashed && text.size() != 32) return std::nullopt;
  Bytes bytes{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (dashed && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    int v = HexValue(text[i]);
    if (v < 0) return std::nullopt;
    bytes[nibble / 2] = static_cast<std::uint8_t>(bytes[nibble / 2] | (nibble % 2 ? v : v << 4));
    ++nibble;
  }
  return KvUuid(bytes);
}

std::optional<KvUuid> KvUuid::FromBuildId(const void* data, std::size_t size) {
  if (data == nullptr || size == 0) return std::nullopt;
  Bytes bytes{};
  std::memcpy(bytes.data(), data, std::min(size, kSize));
  return KvUuid(bytes);
}

KvUuid KvUuid::FromFileIdentity(std::string_view path, dev_t device, ino_t inode, off_t size,
                                const struct timespec& mtime) {
  Fnv128 h;
  h.addU64(path.size());
  h.add(path.data(), path.size());
  h.addU64(static_cast<std::uint64_t>(device));
  h.addU64(static_cast<std::uint64_t>(inode));
  h.addU64(static_cast<std::uint64_t>(size));
  h.addU64(static_cast<std::uint64_t>(mtime.tv_sec));
  h.addU64(static_cast<std::uint64_t>(mtime.tv_nsec));
  return KvUuid(h.digest());
}

std::optional<KvUuid> KvUuid::FromFileWithoutBuildId(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return FromFileIdentity(path, st.st_dev, st.st_ino, st.st_size, st.st_mtim);
}

KvUuid KvUuid::Random() {
  Bytes bytes{};
  if (!FillRandom(bytes.data(), bytes.size())) {
    // No random source at all: still unique within this boot in practice.
    struct timespec now;
    clock_gettime(CLOCK_BOOTTIME, &now);
    Fnv128 h;
    h.addU64(static_cast<std::uint64_t>(now.tv_sec));
    h.addU64(static_cast<std::uint64_t>(now.tv_nsec));
    h.addU64(static_cast<std::uint64_t>(getpid()));
    bytes = h.digest();
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return KvUuid(bytes);
}

std::string KvUuid::UUIDString() const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < kSize; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes_[i] >> 4]);
    out.push_back(kDigits[bytes_[i] & 0x0f]);
  }
  return out;
}

bool KvUuid::isNull() const {
  return std::all_of(bytes_.begin(), bytes_.end(), [](std::uint8_t b) { return b == 0; });
}

/*
 * Builds 16-byte identifiers from text, build-id bytes, file facts or random data, and prints them
 * back as text. Each factory fills a byte array and hands it to the constructor; the object holds
 * no other state. The file-based factories all end in the kestrom identity hash, so one set of
 * facts gives one value whichever overload is called. Parsing and printing share the same digit
 * order, so printed text parses back to the same bytes.
 */
#include "platform/calyxon/KvUuid.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/kestrom/Images.h"

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Loops because either source may return fewer bytes than asked; the second source continues at
// done, keeping what getrandom already delivered.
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
    // End of file counts as failure too; looping on a zero read would never finish.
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
    // The 36 characters less these four dashes leave exactly 32 digits, so the write below stays
    // within 16 bytes.
    if (dashed && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    int v = HexValue(text[i]);
    if (v < 0) return std::nullopt;
    // The first digit of a pair is the high half: "4F" stores 0x40, then ORs in 0x0F.
    bytes[nibble / 2] = static_cast<std::uint8_t>(bytes[nibble / 2] | (nibble % 2 ? v : v << 4));
    ++nibble;
  }
  return KvUuid(bytes);
}

std::optional<KvUuid> KvUuid::FromBuildId(const void* data, std::size_t size) {
  if (data == nullptr || size == 0) return std::nullopt;
  Bytes bytes{};
  // A 20-byte build-id loses its last 4 bytes; an 8-byte one leaves bytes 8 to 15 zero.
  std::memcpy(bytes.data(), data, std::min(size, kSize));
  return KvUuid(bytes);
}

KvUuid KvUuid::FromFileIdentity(std::string_view path, dev_t device, ino_t inode, off_t size,
                                const struct timespec& mtime) {
  return KvUuid(kestrom::FileIdentity(
      path, kestrom::FileFacts{static_cast<std::uint64_t>(device), static_cast<std::uint64_t>(inode),
                               static_cast<std::uint64_t>(size), mtime}));
}

KvUuid KvUuid::FromFileIdentity(std::string_view path, const struct stat& st) {
  return KvUuid(kestrom::FileIdentity(path, kestrom::FileFactsOf(st)));
}

std::optional<KvUuid> KvUuid::FromFileWithoutBuildId(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return FromFileIdentity(path, st);
}

bool KvUuid::namesFileWithoutBuildId(std::string_view path, const struct stat& st) const {
  const kestrom::FileFacts facts = kestrom::FileFactsOf(st);
  // The legacy hash is computed only when the current one differs.
  return bytes_ == kestrom::FileIdentity(path, facts) || bytes_ == kestrom::LegacyFileIdentity(path, facts);
}

KvUuid KvUuid::Random() {
  Bytes bytes{};
  if (!FillRandom(bytes.data(), bytes.size())) {
    // No random source at all: the time since boot and the pid, still unique
    // within this boot in practice.
    struct timespec now;
    clock_gettime(CLOCK_BOOTTIME, &now);
    // Nanoseconds stay below 2^30, so the shift loses no bits and leaves the low half free for the
    // pid.
    const std::uint64_t parts[2] = {
        static_cast<std::uint64_t>(now.tv_sec),
        (static_cast<std::uint64_t>(now.tv_nsec) << 32) ^ static_cast<std::uint64_t>(getpid())};
    std::memcpy(bytes.data(), parts, sizeof parts);
  }
  // Version and variant bits go in last, over either source: 0xAB in byte 6 becomes 0x4B, 0xFF in
  // byte 8 becomes 0xBF.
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

// An all-zero text or build-id parses successfully yet also reads as null here.
bool KvUuid::isNull() const {
  return std::all_of(bytes_.begin(), bytes_.end(), [](std::uint8_t b) { return b == 0; });
}

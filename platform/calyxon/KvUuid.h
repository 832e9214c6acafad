// The identity of a binary image, an incident or a report: 16 bytes.
//
// An ELF image is named by the first 16 bytes of its GNU build-id (a shorter
// build-id is padded with zero bytes), so the same file gives the same UUID on
// every machine and in every process. An image without a build-id gets a
// stable hash of its path, device, inode, size and modification time
// (kestrom::FileIdentity, which captures use too): stable across processes
// and runs while the file is unchanged, different once it is replaced. A
// plain value, freely copied between threads.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

class KvUuid {
 public:
  static constexpr std::size_t kSize = 16;
  using Bytes = std::array<std::uint8_t, kSize>;

  // The null UUID (all zero bytes).
  KvUuid() = default;
  explicit KvUuid(const Bytes& bytes) : bytes_(bytes) {}

  // Parses "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" or the same 32 hexadecimal
  // digits without dashes, in either case. Nothing for any other text
  // (wrong length, dashes elsewhere, non-hexadecimal characters).
  static std::optional<KvUuid> FromString(std::string_view text);

  // The first 16 bytes of a build-id note's descriptor, zero-padded when it is
  // shorter. Nothing for an empty build-id.
  static std::optional<KvUuid> FromBuildId(const void* data, std::size_t size);

  // The stable UUID of a file that has no build-id, from the facts that change
  // when the file is replaced. Pure: the same facts give the same UUID in every
  // process and on every run.
  static KvUuid FromFileIdentity(std::string_view path, dev_t device, ino_t inode, off_t size,
                                 const struct timespec& mtime);
  // The same with the facts of a stat of the file at path.
  static KvUuid FromFileIdentity(std::string_view path, const struct stat& st);

  // FromFileIdentity with the facts of stat(path); nothing when the file
  // cannot be stat'ed (errno says why).
  static std::optional<KvUuid> FromFileWithoutBuildId(const std::string& path);

  // Whether this UUID names the file at path, whose stat is st, as an image
  // without a build-id: its identity, or the one that captures saved before
  // the identity was shared (so their frames still meet the file).
  bool namesFileWithoutBuildId(std::string_view path, const struct stat& st) const;

  // A new random (version 4) UUID from the kernel's random source, e.g. an
  // incident identifier.
  static KvUuid Random();

  // Upper-case 8-4-4-4-12 form, e.g. "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9".
  std::string UUIDString() const;

  const Bytes& bytes() const { return bytes_; }
  bool isNull() const;

  friend bool operator==(const KvUuid&, const KvUuid&) = default;
  friend auto operator<=>(const KvUuid&, const KvUuid&) = default;

 private:
  Bytes bytes_{};
};

template <>
struct std::hash<KvUuid> {
  std::size_t operator()(const KvUuid& uuid) const noexcept {
    std::uint64_t h = 1469598103934665603ull;
    for (std::uint8_t b : uuid.bytes()) h = (h ^ b) * 1099511628211ull;
    return static_cast<std::size_t>(h);
  }
};

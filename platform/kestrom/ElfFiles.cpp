/*
 * Opens ELF readers over files or memory and extracts the GNU build-id from a libelf reader or
 * from raw note bytes. Both openers run InitLibelf first, because libelf needs elf_version called
 * before it hands out a reader. The raw-note walk uses no libelf and checks each size against the
 * bytes left before moving past it.
 */
#include "platform/kestrom/ElfFiles.h"

#include <elf.h>
#include <elfutils/libdwelf.h>
#include <elfutils/libdwfl.h>
#include <libelf.h>

#include <cstring>
#include <mutex>

namespace kestrom {
namespace {

constexpr std::size_t kNoteHeaderSize = 12;

// libelf refuses every reader until the version is agreed once per process.
void InitLibelf() {
  static std::once_flag once;
  std::call_once(once, [] { (void)elf_version(EV_CURRENT); });
}

std::uint32_t Load32(const std::uint8_t* p) {
  std::uint32_t value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// In 64 bits, so no 32-bit size from a note can wrap it.
std::uint64_t Align4(std::uint64_t value) {
  return (value + 3) & ~std::uint64_t{3};
}

bool IsGnuBuildId(std::uint32_t type, const std::uint8_t* name, std::uint64_t nameSize) {
  // sizeof ELF_NOTE_GNU counts the terminating NUL, so the name must be exactly 4 bytes. The size
  // test comes first and keeps memcmp inside the name.
  return type == NT_GNU_BUILD_ID && nameSize == sizeof ELF_NOTE_GNU &&
         std::memcmp(name, ELF_NOTE_GNU, sizeof ELF_NOTE_GNU) == 0;
}

}  // namespace

void ElfCloser::operator()(Elf* elf) const {
  elf_end(elf);
}

void DwflCloser::operator()(Dwfl* dwfl) const {
  dwfl_end(dwfl);
}

ElfPtr ElfOfFile(int fd) {
  InitLibelf();
  return ElfPtr(elf_begin(fd, ELF_C_READ_MMAP, nullptr));
}

ElfPtr ElfOfMemory(void* bytes, std::size_t size) {
  InitLibelf();
  return ElfPtr(elf_memory(static_cast<char*>(bytes), size));
}

std::optional<BuildId> BuildIdOfElf(Elf* elf) {
  if (elf == nullptr || elf_kind(elf) != ELF_K_ELF) return std::nullopt;
  const void* bits = nullptr;
  const ssize_t size = dwelf_elf_gnu_build_id(elf, &bits);
  if (size <= 0 || bits == nullptr) return std::nullopt;
  const auto* bytes = static_cast<const std::uint8_t*>(bits);
  return BuildId(bytes, bytes + size);
}

std::optional<BuildId> BuildIdInNotes(const void* notes, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(notes);
  std::uint64_t at = 0;
  while (size - at >= kNoteHeaderSize) {
    const std::uint64_t nameSize = Load32(bytes + at);
    const std::uint64_t descSize = Load32(bytes + at + 4);
    const std::uint32_t type = Load32(bytes + at + 8);
    const std::uint64_t nameAt = at + kNoteHeaderSize;
    if (nameSize > size - nameAt) return std::nullopt;
    // The name may fit while its padding does not: in a 17-byte block a 5-byte name ends at 17,
    // but descAt is 12 + 8 = 20. Testing descAt first keeps size - descAt from wrapping.
    const std::uint64_t descAt = nameAt + Align4(nameSize);
    if (descAt > size || descSize > size - descAt) return std::nullopt;
    // An empty build-id names nothing; a later note may still hold one.
    if (descSize > 0 && IsGnuBuildId(type, bytes + nameAt, nameSize))
      return BuildId(bytes + descAt, bytes + descAt + descSize);
    // Padding after the last descriptor may be absent, so at can pass size; leaving the loop then
    // keeps size - at in its condition from wrapping.
    at = descAt + Align4(descSize);
    if (at >= size) break;
  }
  return std::nullopt;
}

}  // namespace kestrom

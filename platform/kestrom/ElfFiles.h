// The ELF side of binary images: owners of the libelf and libdwfl handles,
// and the one reader of a GNU build-id, for an ELF image and for a block of
// raw notes. Captures, load infos and symbolication all take an image's
// build-id from here, so they name one file by the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

struct Elf;
struct Dwfl;

namespace kestrom {

struct ElfCloser {
  void operator()(Elf* elf) const;
};
using ElfPtr = std::unique_ptr<Elf, ElfCloser>;

struct DwflCloser {
  void operator()(Dwfl* dwfl) const;
};
using DwflPtr = std::unique_ptr<Dwfl, DwflCloser>;

// A reader of the ELF file open at fd, which must stay open while the reader
// lives (the descriptor stays the caller's). Null when libelf cannot read it;
// any other file kind still gives a reader, whose elf_kind says so.
ElfPtr ElfOfFile(int fd);
// The same over bytes in memory, which must outlive the reader.
ElfPtr ElfOfMemory(void* bytes, std::size_t size);

using BuildId = std::vector<std::uint8_t>;

// The GNU build-id of an ELF image, from its note sections, else its note
// segments. Nothing for a null reader, a file that is not ELF, or an image
// without a build-id (or with an empty one).
std::optional<BuildId> BuildIdOfElf(Elf* elf);

// The GNU build-id in a block of ELF notes in host byte order, 4-byte aligned
// (/sys/kernel/notes, /sys/module/NAME/notes/.note.gnu.build-id). The block
// may come from anywhere: no size in it is trusted, and a note that runs past
// the end makes the block malformed. Nothing when it is malformed or holds no
// non-empty build-id note.
std::optional<BuildId> BuildIdInNotes(const void* notes, std::size_t size);

}  // namespace kestrom

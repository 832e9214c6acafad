/*
 * Checks how a build-id is found, from raw note bytes up to whole ELF images. Small builders put
 * together note blocks, sound or damaged, from which BuildIdInNotes must return the right id or
 * none. The image tests then open this program's file and a copy of the vdso, and compare the id
 * BuildIdOfElf finds with the one in the segments already mapped, reached through dl_iterate_phdr.
 * A null handle and plain text must give no id.
 */
#include "platform/kestrom/ElfFiles.h"

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/kestrom/ProcFs.h"
#include "platform/sys/ScopedFd.h"

namespace {

using namespace kestrom;

using Bytes = std::vector<std::uint8_t>;

// The sizes are written as given and never checked against what follows, which lets a case claim
// more bytes than the block has.
Bytes Header(std::uint32_t nameSize, std::uint32_t descSize, std::uint32_t type) {
  Bytes out(12);
  const std::uint32_t words[3] = {nameSize, descSize, type};
  std::memcpy(out.data(), words, sizeof words);
  return out;
}

// One note as the kernel and the linker write it: name and descriptor each
// padded to 4 bytes.
Bytes Note(std::uint32_t type, std::string name, std::string desc) {
  // Built before the padding, because the header records the unpadded sizes: "Linux" with its NUL
  // is stored as 6, though (6 + 3) & ~3 makes it take up 8 bytes.
  Bytes out = Header(static_cast<std::uint32_t>(name.size()), static_cast<std::uint32_t>(desc.size()), type);
  name.resize((name.size() + 3) & ~std::size_t{3}, '\0');
  desc.resize((desc.size() + 3) & ~std::size_t{3}, '\0');
  out.insert(out.end(), name.begin(), name.end());
  out.insert(out.end(), desc.begin(), desc.end());
  return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The size must not exceed the block's own. Cutting at 19 leaves 12 bytes of header, 4 of name and
// 3 of descriptor, without the last padding byte.
Bytes Cut(const Bytes& bytes, std::size_t size) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
}

// The explicit length keeps the NUL, which is part of the owner's name and counted in its size.
const std::string kGnu("GNU\0", 4);
const std::string kId = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14";

// The wrapping sizes catch sums made in 32 bits: 0xfffffffd + 3 is 0 there, so such a name would
// seem to take no space and the bytes after the header would pass for the descriptor.
TEST(ElfFiles, BuildIdInNotes) {
  const Bytes build = Note(NT_GNU_BUILD_ID, kGnu, kId);
  const Bytes id(kId.begin(), kId.end());
  const Bytes abiTag = Note(NT_GNU_ABI_TAG, kGnu, std::string(16, '\0'));
  struct Case {
    const char* what;
    Bytes notes;
    std::optional<Bytes> id;
  } cases[] = {
      {"alone", build, id},
      {"after a note of another owner", Note(1, std::string("Xen\0", 4), "abcdef") + build, id},
      {"after a GNU note of another type", abiTag + build, id},
      {"after a name padded to 4 bytes", Note(1, std::string("Linux\0", 6), "a") + build, id},
      {"last note unpadded", Cut(Note(NT_GNU_BUILD_ID, kGnu, "\xaa\xbb\xcc"), 19), Bytes{0xaa, 0xbb, 0xcc}},
      {"another note last, unpadded", Cut(Note(1, std::string("Xen\0", 4), "abc"), 19), std::nullopt},
      {"empty build-id, then a real one", Note(NT_GNU_BUILD_ID, kGnu, "") + build, id},
      {"empty build-id alone", Note(NT_GNU_BUILD_ID, kGnu, ""), std::nullopt},
      {"other owner with type 3", Note(NT_GNU_BUILD_ID, std::string("Lin\0", 4), kId), std::nullopt},
      {"owner without its NUL", Note(NT_GNU_BUILD_ID, "GNU", kId), std::nullopt},
      {"no build-id", abiTag, std::nullopt},
      {"descriptor cut short", Cut(build, build.size() - 8), std::nullopt},
      {"name cut short", Cut(build, 14), std::nullopt},
      {"header only", Cut(build, 12), std::nullopt},
      {"less than a header", Cut(build, 11), std::nullopt},
      {"empty", {}, std::nullopt},
      {"descriptor size past the end", Header(4, 0xff, NT_GNU_BUILD_ID) + Bytes{'G', 'N', 'U', 0, 1},
       std::nullopt},
      {"descriptor size wraps", Header(4, 0xffffffff, NT_GNU_BUILD_ID) + Bytes{'G', 'N', 'U', 0, 1},
       std::nullopt},
      {"name size wraps", Header(0xffffffff, 4, NT_GNU_BUILD_ID) + Bytes{'G', 'N', 'U', 0, 1, 2, 3, 4},
       std::nullopt},
      {"name size wraps once padded", Header(0xfffffffd, 20, NT_GNU_BUILD_ID) + build, std::nullopt},
      {"a later note runs past the end",
       abiTag + Header(4, 0x1000, NT_GNU_BUILD_ID) + Bytes{'G', 'N', 'U', 0}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Exactly as large as the block, so a read past its end is caught;
    // once at an odd address, as a file's bytes may lie.
    Bytes aligned = c.notes;
    EXPECT_EQ(BuildIdInNotes(aligned.data(), aligned.size()), c.id) << c.what;
    Bytes shifted = Bytes{0} + c.notes;
    EXPECT_EQ(BuildIdInNotes(shifted.data() + 1, c.notes.size()), c.id) << c.what << " (misaligned)";
  }
}

// The build-id in the PT_NOTE segments of a loaded object, as the dynamic
// linker sees them in memory.
struct LoadedNotes {
  const char* name;
  std::optional<BuildId> id;
};

// Called once for each loaded object. Returning 0 moves on to the next one and 1 ends the walk, so
// the wanted object ends it even if it has no build-id.
int NotesOfLoaded(dl_phdr_info* info, std::size_t, void* arg) {
  auto* wanted = static_cast<LoadedNotes*>(arg);
  if (std::strcmp(info->dlpi_name, wanted->name) != 0) return 0;
  // An object may have several note segments; the first that yields an id ends the search.
  for (int i = 0; i < info->dlpi_phnum && !wanted->id; ++i) {
    const ElfW(Phdr)& phdr = info->dlpi_phdr[i];
    if (phdr.p_type != PT_NOTE) continue;
    // Segment addresses are relative to where the object was loaded, so the load address is added
    // to reach the mapped bytes.
    wanted->id = BuildIdInNotes(reinterpret_cast<const void*>(info->dlpi_addr + phdr.p_vaddr), phdr.p_memsz);
  }
  return 1;
}

std::optional<BuildId> BuildIdOfLoaded(const char* name) {
  LoadedNotes notes{name, std::nullopt};
  dl_iterate_phdr(NotesOfLoaded, &notes);
  return notes.id;
}

TEST(ElfFiles, BuildIdOfElfAgreesWithTheLoadedNotes) {
  // This test program itself ("" to the dynamic linker), read from its file.
  const std::optional<BuildId> loaded = BuildIdOfLoaded("");
  if (!loaded) GTEST_SKIP() << "this test program was linked without a build-id";
  ScopedFd fd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  ElfPtr elf = ElfOfFile(fd.get());
  ASSERT_TRUE(elf);
  EXPECT_EQ(BuildIdOfElf(elf.get()), loaded);

  // The vdso, read from a copy of its bytes as from another process.
  std::optional<std::vector<MapEntry>> maps = ReadMaps(::getpid());
  ASSERT_TRUE(maps);
  for (const MapEntry& mapping : *maps) {
    if (mapping.path != "[vdso]") continue;
    // Confirms that the map entry is where the kernel put this process's vdso before its addresses
    // are read directly as pointers.
    ASSERT_EQ(mapping.start, ::getauxval(AT_SYSINFO_EHDR));
    Bytes copy(reinterpret_cast<const std::uint8_t*>(mapping.start),
               reinterpret_cast<const std::uint8_t*>(mapping.end));
    ElfPtr vdso = ElfOfMemory(copy.data(), copy.size());
    ASSERT_TRUE(vdso);
    EXPECT_EQ(BuildIdOfElf(vdso.get()), BuildIdOfLoaded("linux-vdso.so.1"));
  }
}

TEST(ElfFiles, NoBuildIdWithoutAnElfImage) {
  EXPECT_FALSE(BuildIdOfElf(nullptr));
  std::string text = "#!/bin/sh\necho not an image\n";
  ElfPtr elf = ElfOfMemory(text.data(), text.size());
  // A handle is expected even for text, so it is BuildIdOfElf that has to find no id in it.
  ASSERT_TRUE(elf);
  EXPECT_FALSE(BuildIdOfElf(elf.get()));
}

}  // namespace

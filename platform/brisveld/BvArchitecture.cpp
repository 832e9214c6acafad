/*
 * Turns an architecture name into an ELF machine and class pair, and a pair into a family name, by
 * scanning two constant tables. The first table maps many spellings to one pair and the second
 * holds each pair once, so passing a name through both normalises it: "amd64" gives EM_X86_64 with
 * ELFCLASS64, which gives "x86_64". A new architecture needs a row in both, or its name resolves
 * while its family stays null.
 */
#include "platform/brisveld/BvArchitecture.h"

#include <elf.h>

#include <cstring>

namespace {

struct ArchitectureRow {
  const char* name;
  std::uint32_t machine;
  std::uint32_t elfClass;
};

// Every spelling that toolchains and distributions use for an architecture.
constexpr ArchitectureRow kNames[] = {
    {"x86_64", EM_X86_64, ELFCLASS64},   {"amd64", EM_X86_64, ELFCLASS64},
    {"x86-64", EM_X86_64, ELFCLASS64},   {"x64", EM_X86_64, ELFCLASS64},
    {"i386", EM_386, ELFCLASS32},        {"i486", EM_386, ELFCLASS32},
    {"i586", EM_386, ELFCLASS32},        {"i686", EM_386, ELFCLASS32},
    {"x86", EM_386, ELFCLASS32},         {"arm64", EM_AARCH64, ELFCLASS64},
    {"aarch64", EM_AARCH64, ELFCLASS64}, {"arm64e", EM_AARCH64, ELFCLASS64},
    {"arm", EM_ARM, ELFCLASS32},         {"armv7", EM_ARM, ELFCLASS32},
    {"armv7l", EM_ARM, ELFCLASS32},      {"armhf", EM_ARM, ELFCLASS32},
    {"armel", EM_ARM, ELFCLASS32},       {"riscv64", EM_RISCV, ELFCLASS64},
    {"riscv32", EM_RISCV, ELFCLASS32},   {"ppc64", EM_PPC64, ELFCLASS64},
    {"ppc64le", EM_PPC64, ELFCLASS64},   {"ppc64el", EM_PPC64, ELFCLASS64},
    {"powerpc64", EM_PPC64, ELFCLASS64}, {"ppc", EM_PPC, ELFCLASS32},
    {"powerpc", EM_PPC, ELFCLASS32},     {"s390x", EM_S390, ELFCLASS64},
    {"s390", EM_S390, ELFCLASS32},       {"mips64", EM_MIPS, ELFCLASS64},
    {"mips64el", EM_MIPS, ELFCLASS64},   {"mips", EM_MIPS, ELFCLASS32},
    {"mipsel", EM_MIPS, ELFCLASS32},     {"loongarch64", EM_LOONGARCH, ELFCLASS64},
    {"sparc64", EM_SPARCV9, ELFCLASS64},
};

struct FamilyRow {
  std::uint32_t machine;
  std::uint32_t elfClass;
  const char* family;
};

// The class belongs to the key because EM_RISCV, EM_S390 and EM_MIPS each serve a 32-bit and a
// 64-bit family. Byte order is not part of the pair, so "ppc64le" comes back as "ppc64".
constexpr FamilyRow kFamilies[] = {
    {EM_X86_64, ELFCLASS64, "x86_64"},
    {EM_386, ELFCLASS32, "i386"},
    {EM_AARCH64, ELFCLASS64, "arm64"},
    {EM_ARM, ELFCLASS32, "arm"},
    {EM_RISCV, ELFCLASS64, "riscv64"},
    {EM_RISCV, ELFCLASS32, "riscv32"},
    {EM_PPC64, ELFCLASS64, "ppc64"},
    {EM_PPC, ELFCLASS32, "ppc"},
    {EM_S390, ELFCLASS64, "s390x"},
    {EM_S390, ELFCLASS32, "s390"},
    {EM_MIPS, ELFCLASS64, "mips64"},
    {EM_MIPS, ELFCLASS32, "mips"},
    {EM_LOONGARCH, ELFCLASS64, "loongarch64"},
    {EM_SPARCV9, ELFCLASS64, "sparc64"},
};

}  // namespace

BvArchitecture BvArchitectureGetArchitectureForName(const char* name) {
  if (name == nullptr) return {};
  for (const ArchitectureRow& row : kNames) {
    // The comparison is case-sensitive, so "AMD64" matches no row and ends in the zero pair.
    if (std::strcmp(row.name, name) == 0) return {row.machine, row.elfClass};
  }
  return {};
}

const char* BvArchitectureGetFamilyName(BvArchitecture architecture) {
  for (const FamilyRow& row : kFamilies) {
    // No row holds zeros, so the pair of an unknown name gives null here.
    if (row.machine == architecture.cpuType && row.elfClass == architecture.cpuSubtype) return row.family;
  }
  return nullptr;
}

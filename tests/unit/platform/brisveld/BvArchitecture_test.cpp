/*
 * Looks architecture names up as a pair of ELF machine and class, then turns the pair into a
 * family name, which need not be the name that went in, as amd64 gives x86_64.
 */
#include "platform/brisveld/BvArchitecture.h"

#include <elf.h>

#include <gtest/gtest.h>

#include <string>

namespace {

struct NameCase {
  const char* name;
  std::uint32_t machine;
  std::uint32_t elfClass;
  const char* family;
};

TEST(BvArchitecture, NamesMapToElfMachineAndFamily) {
  const NameCase cases[] = {
      {"x86_64", EM_X86_64, ELFCLASS64, "x86_64"}, {"amd64", EM_X86_64, ELFCLASS64, "x86_64"},
      {"i686", EM_386, ELFCLASS32, "i386"},        {"aarch64", EM_AARCH64, ELFCLASS64, "arm64"},
      {"arm64", EM_AARCH64, ELFCLASS64, "arm64"},  {"arm64e", EM_AARCH64, ELFCLASS64, "arm64"},
      {"armhf", EM_ARM, ELFCLASS32, "arm"},        {"riscv64", EM_RISCV, ELFCLASS64, "riscv64"},
      {"s390x", EM_S390, ELFCLASS64, "s390x"},     {"ppc64le", EM_PPC64, ELFCLASS64, "ppc64"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    BvArchitecture arch = BvArchitectureGetArchitectureForName(c.name);
    EXPECT_EQ(arch.cpuType, c.machine);
    EXPECT_EQ(arch.cpuSubtype, c.elfClass);
    const char* family = BvArchitectureGetFamilyName(arch);
    // A std::string made from null is undefined behaviour, so a missing family has to stop the
    // test first.
    ASSERT_NE(family, nullptr);
    EXPECT_EQ(std::string(family), c.family);
  }
}

TEST(BvArchitecture, UnknownNamesGiveTwoZerosAndNoFamily) {
  // Near misses: the match is on the whole name and its case, so a trailing space or a missing
  // last digit finds nothing.
  for (const char* name : {"", "X86_64", "x86_64 ", "vax", "arm6"}) {
    SCOPED_TRACE(name);
    BvArchitecture arch = BvArchitectureGetArchitectureForName(name);
    EXPECT_EQ(arch, BvArchitecture{});
  }
  EXPECT_EQ(BvArchitectureGetArchitectureForName(nullptr), BvArchitecture{});
  EXPECT_EQ(BvArchitectureGetFamilyName(BvArchitecture{}), nullptr);
  // Both halves count: a known machine with the wrong class has no family.
  EXPECT_EQ(BvArchitectureGetFamilyName(BvArchitecture{EM_X86_64, ELFCLASS32}), nullptr);
}

}  // namespace

// Architecture look-up by name. An architecture is the pair the ELF headers
// of its binaries carry: the machine number (e_machine) and the file class
// (ELFCLASS32 or ELFCLASS64), so that a name given on the command line can be
// compared with the images of a recorded capture. Pure functions over a
// constant table; safe from any thread.
#pragma once

#include <cstdint>

struct BvArchitecture {
  std::uint32_t cpuType = 0;     // ELF machine number; 0 = unknown
  std::uint32_t cpuSubtype = 0;  // ELF class; 0 = unknown
};

inline bool operator==(const BvArchitecture& a, const BvArchitecture& b) {
  return a.cpuType == b.cpuType && a.cpuSubtype == b.cpuSubtype;
}

// The architecture a name denotes ("x86_64", "amd64", "aarch64", "arm64",
// "i686", ...), matched exactly. A name nobody knows, or a null name, gives
// the pair of two zeros.
BvArchitecture BvArchitectureGetArchitectureForName(const char* name);

// The family name of a pair ("x86_64", "arm64", "i386", ...); null for a pair
// the table does not hold.
const char* BvArchitectureGetFamilyName(BvArchitecture architecture);

// The cached symbol-table lookup against libdwfl's own answer, address by
// address, over real files of the machine and of the build: every symbol's
// start, end and the addresses beside them, every section's bounds, and a
// stride over the whole module, each asked in a shuffled order so the cache
// answers most of them from gaps it filled for another address.
#include "platform/calyxon/KvSymbolTableLookup.h"

#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <gelf.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/TestSupport.h"

namespace {

const Dwfl_Callbacks kCallbacks = {
    .find_elf = nullptr,
    .find_debuginfo = dwfl_standard_find_debuginfo,
    .section_address = dwfl_offline_section_address,
    .debuginfo_path = nullptr,
};

struct Module {
  Dwfl* dwfl = nullptr;
  Dwfl_Module* module = nullptr;
  ~Module() {
    if (dwfl) dwfl_end(dwfl);
  }
};

// Reported as the symbol owners report a file: at its own addresses.
bool Open(const std::string& path, Module& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.dwfl = dwfl_begin(&kCallbacks);
  dwfl_report_begin(out.dwfl);
  out.module = dwfl_report_elf(out.dwfl, path.c_str(), path.c_str(), fd, 0, true);
  if (out.module == nullptr) {
    ::close(fd);
    return false;
  }
  return dwfl_report_end(out.dwfl, nullptr, nullptr) == 0;
}

// The addresses where libdwfl's choice may change, and a stride between.
std::vector<std::uint64_t> Probes(Dwfl_Module* module) {
  std::vector<std::uint64_t> probes;
  auto around = [&](std::uint64_t at) {
    for (std::uint64_t delta : {0, 1, 2}) {
      probes.push_back(at - delta);
      probes.push_back(at + delta);
    }
  };
  const int count = dwfl_module_getsymtab(module);
  // Every symbol of small tables; a spread of about six hundred of large ones.
  const int step = std::max(1, count / 600);
  for (int i = 0; i < count; i += step) {
    GElf_Sym sym;
    GElf_Addr value = 0;
    if (dwfl_module_getsym_info(module, i, &sym, &value, nullptr, nullptr, nullptr) == nullptr) continue;
    around(value);
    around(value + sym.st_size);
    probes.push_back(value + sym.st_size / 2);
  }
  GElf_Addr bias = 0;
  if (Elf* elf = dwfl_module_getelf(module, &bias)) {
    for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
      GElf_Shdr shdr;
      if (gelf_getshdr(scn, &shdr) == nullptr) continue;
      around(shdr.sh_addr + bias);
      around(shdr.sh_addr + bias + shdr.sh_size);
    }
  }
  Dwarf_Addr low = 0, high = 0;
  dwfl_module_info(module, nullptr, &low, &high, nullptr, nullptr, nullptr, nullptr);
  const std::uint64_t stride = std::max<std::uint64_t>(1, (high - low) / 1500);
  for (std::uint64_t at = low; at < high + stride; at += stride) probes.push_back(at);
  std::shuffle(probes.begin(), probes.end(), std::mt19937_64(17));
  return probes;
}

std::string Expected(Dwfl_Module* module, std::uint64_t address) {
  GElf_Off offset = 0;
  GElf_Sym sym;
  const char* name = dwfl_module_addrinfo(module, address, &offset, &sym, nullptr, nullptr, nullptr);
  return name ? std::string(name) + " @" + std::to_string(address - offset) : "none";
}

std::string Actual(KvSymbolTableLookup& lookup, std::uint64_t address) {
  const auto& found = lookup.lookUp(address);
  return found ? found->rawName + " @" + std::to_string(found->start) : "none";
}

TEST(KvSymbolTableLookup, AnswersAsLibdwflForEveryProbedAddress) {
  // A full symbol table with locals (this test), a stripped system library
  // with only its dynamic table, the C++ runtime, and a non-PIE program.
  std::vector<std::string> files = {std::filesystem::canonical("/proc/self/exe").string()};
  for (const char* system : {"/lib/x86_64-linux-gnu/libc.so.6", "/lib/x86_64-linux-gnu/libstdc++.so.6",
                             "/lib/aarch64-linux-gnu/libc.so.6", "/lib/aarch64-linux-gnu/libstdc++.so.6"}) {
    if (std::filesystem::exists(system)) files.push_back(std::filesystem::canonical(system).string());
  }
  std::string nopie = testsupport::BuiltProgram("hv_symbols_fixture_nopie");
  if (!nopie.empty()) files.push_back(nopie);
  ASSERT_GE(files.size(), 2u) << "no system library to compare with";

  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    Module module;
    ASSERT_TRUE(Open(file, module));
    KvSymbolTableLookup lookup(module.module);
    std::size_t mismatches = 0, named = 0;
    for (std::uint64_t address : Probes(module.module)) {
      std::string expected = Expected(module.module, address);
      if (expected != "none") ++named;
      if (Actual(lookup, address) != expected && ++mismatches <= 5)
        ADD_FAILURE() << std::hex << "0x" << address << ": " << Actual(lookup, address) << " instead of "
                      << expected;
    }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_GT(named, 100u) << "too few named addresses to say anything";
  }
}

}  // namespace

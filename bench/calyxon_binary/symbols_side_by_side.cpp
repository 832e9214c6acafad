// Symbolises every address of the .text of each fixture object (or of the
// ELF files named on the command line) with KvBinary and with eu-addr2line,
// prints both side by side where they differ, and the agreement and the time
// of each. Addresses are ELF virtual addresses; KvBinary takes them as
// offsets from pageDown(first PT_LOAD p_vaddr).
//
//   bench_calyxon_binary_symbols [--all] [--vexons] [--step N] [FILE...]
//
// --all prints every address, --vexons lets KvBinary use separate debug files
// (eu-addr2line always looks in /usr/lib/debug), --step N takes every Nth
// address. eu-addr2line runs without DEBUGINFOD_URLS: nothing is fetched.
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/calyxon/KvBinary.h"
#include "platform/calyxon/KvSymbolication.h"

namespace {

struct Place {
  std::string function;
  std::string location;  // "file:line:column" with the file's last component
};
using Chain = std::vector<Place>;  // innermost first, as eu-addr2line prints

std::string LastComponent(const std::string& path) {
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole string comes
  // back. A full position works too: "dir/a.cpp:12:3" gives "a.cpp:12:3".
  return path.substr(path.find_last_of('/') + 1);
}

// The .text range and the image base of an ELF file.
bool TextOf(const std::string& path, std::uint64_t& base, std::uint64_t& start, std::uint64_t& size) {
  // libelf wants the version agreed before elf_begin, which fails otherwise.
  elf_version(EV_CURRENT);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
  bool found = false;
  if (elf) {
    auto lowest = KvElfImageBase(elf, static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)));
    std::size_t shstrndx = 0;
    elf_getshdrstrndx(elf, &shstrndx);
    // An ELF file without an image base skips the loop and counts as not found. The three outputs
    // are written together, and only on a match.
    for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn && lowest; scn = elf_nextscn(elf, scn)) {
      GElf_Shdr shdr;
      if (!gelf_getshdr(scn, &shdr)) continue;
      const char* name = elf_strptr(elf, shstrndx, shdr.sh_name);
      if (name && std::strcmp(name, ".text") == 0) {
        base = *lowest;
        start = shdr.sh_addr;
        size = shdr.sh_size;
        found = true;
      }
    }
    // The Elf handle reads through fd, so it ends before the descriptor is closed.
    elf_end(elf);
  }
  close(fd);
  return found;
}

// Returns one chain per address in the order given, which main relies on to pair results by index.
// The file must have a UUID, since the optional is dereferenced here; main tests for it first.
std::vector<Chain> Ours(const std::string& path, std::uint64_t base,
                        const std::vector<std::uint64_t>& addresses, std::uint64_t options) {
  auto binary = KvBinary::binaryWithUUID(*KvUuidOfFile(path), path);
  std::vector<std::shared_ptr<KvInstruction>> instructions;
  for (std::uint64_t address : addresses)
    instructions.push_back(binary->instructionAtOffsetIntoBinary(address - base));
  binary->symbolicateAllInstructionsWithOptions(options, -1);
  binary->clearBrisveldCache();
  std::vector<Chain> out;
  for (const auto& instruction : instructions) {
    Chain chain;
    instruction->enumerateSymbols([&](const KvSymbol& symbol, const KvSourceInfo* source) {
      Place place{symbol.name(), "??:0"};
      if (source) {
        place.location = LastComponent(source->fileName()) + ":" + std::to_string(source->lineNum());
        // A zero column is left out, giving "a.cpp:12" rather than "a.cpp:12:0".
        if (source->columnNum()) place.location += ":" + std::to_string(source->columnNum());
      }
      // Inserting at the front reverses the enumeration: symbols handed over as f, g end up as g,
      // f, which has to be the innermost-first order of Chain.
      chain.insert(chain.begin(), place);
    });
    out.push_back(chain);
  }
  return out;
}

std::vector<Chain> Theirs(const std::string& path, const std::vector<std::uint64_t>& addresses) {
  // One process takes all the addresses. -a makes it print each address on a line of its own, and
  // the parser below splits the output at those lines.
  std::string command = "env -u DEBUGINFOD_URLS eu-addr2line -a -f -i -C -e '" + path + "'";
  for (std::uint64_t address : addresses) {
    char text[32];
    std::snprintf(text, sizeof text, " 0x%" PRIx64, address);
    command += text;
  }
  std::vector<Chain> out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[8192];
  std::vector<std::string> lines;
  while (fgets(buffer, sizeof buffer, pipe)) {
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(line);
  }
  pclose(pipe);
  for (std::size_t i = 0; i < lines.size();) {
    if (lines[i].rfind("0x", 0) != 0) {
      ++i;
      continue;
    }
    Chain chain;
    ++i;
    // After an address line come pairs of function and position. "g inlined at /s/a.cpp:10:3 in
    // f", "/s/a.cpp:4:5", "f", "/s/a.cpp:10:3" becomes g at a.cpp:4:5, then f at a.cpp:10:3.
    while (i + 1 < lines.size() + 1 && i < lines.size() && lines[i].rfind("0x", 0) != 0) {
      std::string function = lines[i].substr(0, lines[i].find(" inlined at "));
      std::string location = i + 1 < lines.size() ? LastComponent(lines[i + 1]) : "??:0";
      // An unknown function adds nothing, so an address outside any function yields an empty
      // chain. That chain is still pushed below, which keeps the indexes in step with the
      // addresses.
      if (function != "??") chain.push_back(Place{function, location});
      i += 2;
    }
    out.push_back(chain);
  }
  return out;
}

std::string Describe(const Chain& chain) {
  if (chain.empty()) return "(nothing)";
  std::string text;
  for (const Place& place : chain)
    text += (text.empty() ? "" : " < ") + place.function + " " + place.location;
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  bool all = false;
  std::uint64_t options = 0x274;
  std::uint64_t step = 1;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--all") == 0) {
      all = true;
    } else if (std::strcmp(argv[i], "--vexons") == 0) {
      // Differs from the default in one bit, 0x8.
      options = 0x27c;
    } else if (std::strcmp(argv[i], "--step") == 0 && i + 1 < argc) {
      // Zero, or text that strtoull cannot read, becomes 1, because a step of 0 would never end
      // the address loop. Base 0 also takes hex such as 0x10.
      step = std::max<std::uint64_t>(1, std::strtoull(argv[++i], nullptr, 0));
    } else {
      files.push_back(argv[i]);
    }
  }
  if (files.empty()) {
    files = {std::string(HV_FIXTURE_DIR) + "/libhv_symbols.so",
             std::string(HV_FIXTURE_DIR) + "/hv_symbols_fixture",
             std::string(HV_FIXTURE_DIR) + "/hv_symbols_fixture_nopie"};
  }
  int status = 0;
  for (const std::string& path : files) {
    std::uint64_t base = 0, start = 0, size = 0;
    if (!TextOf(path, base, start, size) || !KvUuidOfFile(path)) {
      std::printf("%s: no .text\n", path.c_str());
      status = 1;
      continue;
    }
    std::vector<std::uint64_t> addresses;
    // A start of 0x1000, a size of 0x10 and a step of 4 give 0x1000, 0x1004, 0x1008 and 0x100c. An
    // address need not be the start of an instruction.
    for (std::uint64_t a = start; a < start + size; a += step) addresses.push_back(a);

    auto t0 = std::chrono::steady_clock::now();
    auto ours = Ours(path, base, addresses, options);
    auto t1 = std::chrono::steady_clock::now();
    auto theirs = Theirs(path, addresses);
    auto t2 = std::chrono::steady_clock::now();

    std::size_t agree = 0;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      const Chain none;
      const Chain& a = ours[i];
      // If eu-addr2line gave fewer chains, the missing ones count as empty and match only
      // addresses where KvBinary found nothing either.
      const Chain& b = i < theirs.size() ? theirs[i] : none;
      bool same = a.size() == b.size();
      for (std::size_t k = 0; same && k < a.size(); ++k) {
        same = a[k].function == b[k].function && a[k].location == b[k].location;
      }
      agree += same;
      if (!same || all) {
        std::printf("0x%" PRIx64 "\n  halvork:      %s\n  eu-addr2line: %s\n", addresses[i],
                    Describe(a).c_str(), Describe(b).c_str());
      }
    }
    using ms = std::chrono::duration<double, std::milli>;
    std::printf("%s: %zu addresses, %zu agree; KvBinary %.1f ms, eu-addr2line %.1f ms\n", path.c_str(),
                addresses.size(), agree, ms(t1 - t0).count(), ms(t2 - t1).count());
    // One disagreement is enough for exit status 1, but the remaining files still run.
    if (agree != addresses.size()) status = 1;
  }
  return status;
}

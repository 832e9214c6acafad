/*
 * Caches symbol lookups by the interval an address falls in. The first lookUp collects and sorts
 * the edges; each call then finds its place by binary search and calls ask only if that gap or
 * edge has no stored answer.
 */
#include "platform/calyxon/KvSymbolTableLookup.h"

#include <elfutils/libdwfl.h>
#include <gelf.h>

#include <algorithm>
#include <set>

namespace {

// Where a value or a range of the table may be compared with an address: its
// start and end, as the file has it and moved by the bias of its file.
void AddRangeEdges(std::vector<std::uint64_t>& edges, std::uint64_t start, std::uint64_t size,
                   std::uint64_t bias) {
  // With start 0x100, size 0x20 and bias 0x1000 the edges are 0x100, 0x120, 0x1100 and 0x1120.
  for (std::uint64_t base : {start, start + bias}) {
    edges.push_back(base);
    edges.push_back(base + size);
  }
}

void AddSectionEdges(std::vector<std::uint64_t>& edges, Elf* elf, std::uint64_t bias) {
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) != nullptr) AddRangeEdges(edges, shdr.sh_addr, shdr.sh_size, bias);
  }
}

}  // namespace

void KvSymbolTableLookup::readEdges() {
  edgesRead_ = true;
  // Symbols can come from more than one ELF file; the set has each file and bias pair's sections
  // read once.
  std::set<std::pair<Elf*, std::uint64_t>> files;
  GElf_Addr mainBias = 0;
  if (Elf* main = dwfl_module_getelf(module_, &mainBias)) files.emplace(main, mainBias);
  Dwarf_Addr low = 0, high = 0;
  if (dwfl_module_info(module_, nullptr, &low, &high, nullptr, nullptr, nullptr, nullptr) != nullptr) {
    edges_.push_back(low);
    edges_.push_back(high);
  }
  // Negative on failure, in which case the loop adds nothing.
  const int count = dwfl_module_getsymtab(module_);
  for (int i = 0; i < count; ++i) {
    GElf_Sym sym;
    GElf_Addr value = 0;
    GElf_Word shndx = 0;
    Elf* elf = nullptr;
    Dwarf_Addr bias = 0;
    if (dwfl_module_getsym_info(module_, i, &sym, &value, &shndx, &elf, &bias) == nullptr) continue;
    AddRangeEdges(edges_, sym.st_value, sym.st_size, bias);
    AddRangeEdges(edges_, value, sym.st_size, 0);
    if (elf != nullptr) files.emplace(elf, bias);
  }
  for (const auto& [elf, bias] : files) AddSectionEdges(edges_, elf, bias);
  // The binary search needs ascending order, and unique drops only neighbouring duplicates. Gap
  // indexes count positions here, so edges_ must not change afterwards.
  std::sort(edges_.begin(), edges_.end());
  edges_.erase(std::unique(edges_.begin(), edges_.end()), edges_.end());
}

std::optional<KvSymbolTableLookup::Answer> KvSymbolTableLookup::ask(std::uint64_t address) const {
  GElf_Off offset = 0;
  GElf_Sym sym;
  const char* name = dwfl_module_addrinfo(module_, address, &offset, &sym, nullptr, nullptr, nullptr);
  if (name == nullptr) return std::nullopt;
  // The offset counts from the symbol's start: address 0x1110 with offset 0x10 gives start 0x1100.
  return Answer{name, address - offset};
}

const std::optional<KvSymbolTableLookup::Answer>& KvSymbolTableLookup::lookUp(std::uint64_t address) {
  if (!edgesRead_) readEdges();
  // With edges 0x100 and 0x120, address 0x110 falls in gap 1, while 0x100 is itself an edge and is
  // kept in exact_.
  auto above = std::upper_bound(edges_.begin(), edges_.end(), address);
  if (above != edges_.begin() && *(above - 1) == address) {
    auto [it, added] = exact_.try_emplace(address);
    if (added) it->second = ask(address);
    return it->second;
  }
  // The gap below the first edge has index 0, the one above edge i has i + 1.
  const auto gap = static_cast<std::size_t>(above - edges_.begin());
  auto [it, added] = gaps_.try_emplace(gap);
  // An empty answer is stored too, so addresses without a symbol are not asked about again.
  if (added) it->second = ask(address);
  return it->second;
}

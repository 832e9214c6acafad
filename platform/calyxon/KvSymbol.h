// One function an instruction belongs to: its name and where it starts, in the
// same coordinates as the instruction (offset into the segment the
// instruction was made from, or into the binary). A plain value.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

class KvSymbol {
 public:
  KvSymbol(std::string name, std::uint64_t offsetIntoSegment)
      : name_(std::move(name)), offsetIntoSegment_(offsetIntoSegment) {}

  // The function's name as the debug information gives it (its linkage
  // name, demangled, else its plain name); from the symbol table, without a
  // version suffix, where there is no debug information.
  const std::string& name() const { return name_; }
  // The function's start (for an inlined function, the start of its code
  // range that holds the instruction), so instruction minus symbol is the
  // offset into the symbol.
  std::uint64_t offsetIntoSegment() const { return offsetIntoSegment_; }

  friend bool operator==(const KvSymbol&, const KvSymbol&) = default;

 private:
  std::string name_;
  std::uint64_t offsetIntoSegment_ = 0;
};

// The symbol-table name of an address in one libdwfl module, as
// dwfl_module_addrinfo gives it, without paying its cost per address: that
// call walks the module's whole symbol table each time, which a report of a
// large binary's many addresses turns into most of its run time.
//
// The answer (a name and the address it starts at) is the same for every
// address strictly between two neighbouring edges: every decision that call
// makes compares the address with a symbol's value or end, or with a
// section's bounds, never with anything else. So the edges are read once,
// and each gap between them asks libdwfl once; an address that is itself an
// edge asks for itself. Answers are what libdwfl gives, never reworked.
//
// Owned by one symbol owner and used under its binary's lock; the module must
// outlive it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

struct Dwfl_Module;

class KvSymbolTableLookup {
 public:
  struct Answer {
    std::string rawName;  // as the table has it, version suffix included
    std::uint64_t start = 0;
  };

  explicit KvSymbolTableLookup(Dwfl_Module* module) : module_(module) {}

  // The symbol at a module address; nothing when no symbol covers it.
  const std::optional<Answer>& lookUp(std::uint64_t address);

 private:
  void readEdges();
  std::optional<Answer> ask(std::uint64_t address) const;

  Dwfl_Module* module_;
  bool edgesRead_ = false;
  std::vector<std::uint64_t> edges_;  // ascending, unique
  // Gaps by the index of the first edge above them; edges by their address.
  std::unordered_map<std::size_t, std::optional<Answer>> gaps_;
  std::unordered_map<std::uint64_t, std::optional<Answer>> exact_;
};

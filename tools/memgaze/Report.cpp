/*
 * Lays the report out as lines in a fixed order: heading, mappings, symbols, files not read, the
 * exit line if the process ended, and totals. Mappings are matched against the pattern here, while
 * symbols and unread files arrive already chosen and are printed in the order given.
 */
#include "tools/memgaze/Report.h"

#include <elf.h>

#include <cinttypes>
#include <cstdio>

#include "tools/toolkit/Text.h"

namespace memgaze {
namespace {

using toolkit::Quote;

struct TypeName {
  std::uint8_t type;
  const char* name;
};
constexpr TypeName kTypeNames[] = {
    {STT_NOTYPE, "notype"}, {STT_OBJECT, "object"}, {STT_FUNC, "func"},
    {STT_COMMON, "common"}, {STT_TLS, "tls"},       {STT_GNU_IFUNC, "ifunc"},
};

std::string SymbolTypeName(std::uint8_t type) {
  for (const TypeName& row : kTypeNames) {
    if (row.type == type) return row.name;
  }
  // A type missing from the table keeps its number: 13 becomes "type13".
  return "type" + std::to_string(type);
}

std::string Hex(std::uint64_t value) {
  // "0x", 16 digits and the closing null take 19 of these bytes; 0x1000 prints as
  // 0x0000000000001000.
  char text[24];
  std::snprintf(text, sizeof text, "0x%016" PRIx64, value);
  return text;
}

}  // namespace

std::string RenderReport(const ReportInput& input) {
  std::string text = "memgaze " + std::to_string(input.pid) + " " + Quote(input.command) +
                     " addresses matching " + Quote(input.pattern->expression()) +
                     " (POSIX extended regular expression)\n";
  std::size_t mappings = 0;
  for (const kestrom::MapEntry& entry : input.maps) {
    // A mapping without a path is passed over even when the pattern would match an empty string.
    // input.pattern is used unchecked, so it must not be null.
    if (entry.path.empty() || !input.pattern->matches(entry.path)) continue;
    ++mappings;
    text += "mapping " + Hex(entry.start) + "-" + Hex(entry.end) + " offset " + Hex(entry.offset) + " " +
            Quote(entry.path) + "\n";
  }
  for (const SymbolHit& symbol : input.symbols.symbols) {
    text += "symbol " + Hex(symbol.address) + " size " + std::to_string(symbol.size) + " " +
            SymbolTypeName(symbol.type) + " " + Quote(symbol.name) + " in " + Quote(symbol.module) + "\n";
  }
  for (const FileNotRead& file : input.symbols.notRead) {
    text += "not read " + Quote(file.path) + ": " + file.reason + "\n";
  }
  if (input.exited) text += "process " + std::to_string(input.pid) + " exited\n";
  text += "totals: mappings " + std::to_string(mappings) + ", symbols " +
          std::to_string(input.symbols.symbols.size()) + ", files not read " +
          std::to_string(input.symbols.notRead.size()) + "\n";
  return text;
}

}  // namespace memgaze

// memgaze's output, made from what was read: the mappings whose paths match,
// the symbols whose names match, and the mapped files it would not read.
// Pure, so that its layout is tested on fixed input.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/kestrom/ProcFs.h"
#include "tools/memgaze/Symbols.h"

namespace memgaze {

struct ReportInput {
  pid_t pid = 0;
  std::string command;
  const Pattern* pattern = nullptr;
  std::vector<kestrom::MapEntry> maps;
  SymbolScan symbols;
  bool exited = false;  // the process ended before its mappings could be read
};

std::string RenderReport(const ReportInput& input);

}  // namespace memgaze

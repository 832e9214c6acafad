// The options about the recording machine, symbolication and symbol
// sources, microkestroms, and the statistics, sleep/wake-failure and
// watchdog inputs.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "cli/Options.h"

std::span<const OptionRow> SymbolOptionRows();

// The hand-offs to the symbolication framework and the input-file readers,
// in one place so the option handlers stay apart from who serves them.
// A directory of shared-cache symbol data for every later symbolication.
void AddLrxSymDir(const char* path);
// Debug-symbol bundles for every later symbolication.
void AddVexonPaths(const std::vector<std::string>& paths);

// Which reader took a symbols file.
enum class SymbolsFileReader { kNone, kTraceFile, kKestrom, kHalvorkBinary };
// Offers a symbols file to the trace-file reader (with kestromsOnly), the
// kestrom-file reader and the binary-format reader, in that order; the first
// that opens it keeps what it learnt of its symbols. The store itself is not
// kept.
SymbolsFileReader OfferSymbolsFile(const char* path, bool kestromsOnly);

// The "%s/logs/oldlrx" directory next to a file, added as a shared-cache
// symbol location when it exists; announced at debug level with "Using %s
// for lrxsyms", or at default level with the no-lrx-path message when
// announceAsFound is set.
void AddOldLrxBeside(const char* path, bool announceAsFound);

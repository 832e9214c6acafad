// The last step of every command-line report about one process event: the
// report options of the command line go onto the event, the report goes into
// a new file (or the file the user named), optionally also to standard
// output, and the process ends. When the file cannot be written the user is
// asked on standard input for another location; with no usable answer the
// report goes to standard output instead, so no samples are lost.
//
// Runs on its caller's thread (a global queue's thread for a live run, main
// for input files) and blocks on standard input while it prompts.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli/Options.h"
#include "core/HvProcessEvent.h"

inline constexpr int kExitReportOnStdoutOnly = 69;
inline constexpr int kExitStdoutFailed = 74;

// What the command line asks of the report.
struct ReportRequest {
  const char* signature = nullptr;
  const char* reason = nullptr;
  std::optional<std::vector<std::string>> findVexonsForIDs;
  std::optional<std::vector<std::string>> vexonPaths;
  bool useVexonForUUID = false;
  bool noText = false;
  bool noBinary = false;
  const char* outputPath = nullptr;  // a directory for a new file, or a file path; none: standard output
  std::optional<std::string> targetName;
  bool toStdout = false;
  const char* inputPath = nullptr;  // the report's input file, never to be written over
};

// Whether outputPath names the input file, by any spelling (device and
// inode), when it names an existing non-directory.
bool OutputNamesInputFile(const char* inputPath, const char* outputPath);

// Writes the report as asked and answers the exit status: 0 when it went
// where asked, 69 when it went to output only because no file could be
// written (the open, a write, the flush or the close failed and the prompt
// gave nothing usable), 74 when output itself failed, 64 when a path (given
// or typed at the prompt) names the input file. The prompt's answers
// are read from input.
int WriteReport(HvProcessEvent& process, const ReportRequest& request, FILE* input, FILE* output);

// WriteReport on standard input and output, then the process ends with its
// status (standard output flushed and checked first).
[[noreturn]] void WriteReportAndExit(HvProcessEvent& process, const char* signature, const char* reason,
                                     const std::optional<std::vector<std::string>>& findVexonsForIDs,
                                     const std::optional<std::vector<std::string>>& vexonPaths,
                                     bool useVexonForUUID, bool noText, bool noBinary, const char* outputPath,
                                     const std::optional<std::string>& targetName, bool toStdout,
                                     const char* inputPath = nullptr);

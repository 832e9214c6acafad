// Generate-report requests: the report of a target process, sampled for
// a client, written into the crash-log directory under a name made from
// the client's stem. DoGenerateHalvork runs on the communication queue and
// returns once the work is started: sampling in this process, or a child
// halvork (flag 0x80) whose standard error names the file it wrote.
//
// Each request ends by calling its callback, when it has one, exactly once:
// errno 0 with the path of the written file, or an error number and no
// path. The file is reserved by exclusive creation before any sampling
// starts, so two requests never share one, and removed again whenever the
// request fails, so failures leave no empty reports behind.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sys/ScopedFd.h"
#include "platform/sys/StatusOr.h"
#include "service/Reading.h"

// Flags of a generate-report request; other bits are ignored.
enum GenerateReportFlags : std::uint64_t {
  kGenerateReportHeavy = 0x1,
  kGenerateReportNoText = 0x2,
  kGenerateReportNoBinary = 0x4,
  kGenerateReportNoSymbolication = 0x8,
  kGenerateReportSymbolicateWithoutBulk = 0x10,
  kGenerateReportOnlyTarget = 0x20,
  kGenerateReportWithoutTarget = 0x40,
  kGenerateReportSeparateProcess = 0x80,
};

inline constexpr const char* kGenerateReportProgram = "/usr/sbin/halvork";
inline constexpr const char* kGenerateReportSuffix = ".halvork.txt";
// The last line a child halvork writes after its report file.
inline constexpr std::string_view kChildReportMarker = "Halvork analysis written to file ";
// How much of a child's standard error is kept: its end, where the marker is.
inline constexpr std::size_t kChildOutputKept = 256 * 1024;

void DoGenerateHalvork(GenerateReportRequest request);

// ---- the steps, each on its own so tests can drive them ----

// 0 means the default: 10 s, 0.01 s.
double EffectiveDuration(double duration);
double EffectiveInterval(double interval);

// "Requested by NAME [PID]", with " - REASON" (cleaned) when there is one.
std::string GenerateReportReasonText(const std::string& requesterName, pid_t requesterPid,
                                     const std::optional<std::string>& reason);

// The client's stem, or else the requester's name made fit for a file name
// ("halvork" when nothing of it is usable).
std::string GenerateReportStem(const std::optional<std::string>& filename, const char* requesterName);

// The crash-log directory as the report paths name it: created (root, 0755)
// when missing, links resolved, and the resolved directory checked as one
// root may rely on. Fails with the errno of the step that failed (EINVAL
// for a directory that resolves to "/").
StatusOr<std::string> ResolveCrashLogDirectory(const std::string& directory);

// Reserves the report file of stem at time stamp in the crash-log
// directory (crashLogs as given, resolvedCrashLogs its resolved form):
// created exclusively, mode exactly 0644, numbered when the name is taken,
// and closed again. Fails with EINVAL for a path too long or one whose
// directory is not the crash-log directory itself (after logging the
// fault), the creation's errno otherwise. Answers the path reserved, in the
// resolved directory.
StatusOr<std::string> ReserveReportFile(const std::string& crashLogs, const std::string& resolvedCrashLogs,
                                        const std::string& stem, const std::string& timestamp);

// The child's command line for the separate-process road.
std::vector<std::string> GenerateReportChildArguments(const GenerateReportRequest& request,
                                                      const std::string& reasonText,
                                                      const std::string& outputPath);
// The child's environment: the service's own without the activation and
// notification variables, with exactly one ZELQ_NULL_BOOTSTRAP=1.
std::vector<std::string> GenerateReportChildEnvironment(char* const* environment);

// What the child's standard error says of its report: (0, path) when the
// marker line names the path asked for and that file exists, else (ECHILD,
// "") after logging the fault.
struct ChildReport {
  int error = 0;
  std::string path;
};
ChildReport ReportFromChildOutput(std::string_view output, const std::string& expectedPath);

// Reads a child's output while it runs, keeping its last `keep` bytes; once
// the child has exited (it is reaped here) and the pipe is read out, calls
// done once, on a queue of its own, with what was kept. Returns at once.
void CollectChildOutput(pid_t pid, ScopedFd output, std::size_t keep, std::function<void(std::string)> done);

// Keeps the last `limit` bytes appended.
void AppendKeepingTail(std::string& kept, std::string_view more, std::size_t limit);

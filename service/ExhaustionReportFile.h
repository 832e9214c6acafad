// The files of exhaustion reports: one per report in the data directory, a
// text report around the tool's output followed by the binary format of the
// same store, marked purgeable, and old files of the same kind removed an
// hour after their last change.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/CaptureKestrom.h"
#include "platform/zelq/Transaction.h"

enum class ExhaustionResourceType : std::uint64_t {
  kFileDescriptors = 0,
  kPorts = 1,
};

// Bit 0 of the request flags: the process is ended for running out.
inline constexpr std::uint64_t kExhaustionFlagFatal = 0x1;
// How old a report may grow before the next one of its kind removes it.
inline constexpr std::uint64_t kExhaustionReportMaxAge = 3600;
// The extended attribute that marks a file the system may remove first.
inline constexpr const char* kPurgeableAttribute = "trusted.halvork.purgeable";

// Called once per report with the conditions that kept it from being
// saved, 0 when its file was written.
using ExhaustionCompletion = std::function<void(std::uint64_t conditions)>;

// What the gathering hands to the writer.
struct ExhaustionReport {
  std::optional<std::string> processName;
  std::unique_ptr<zelq::Transaction> transaction;
  std::unique_ptr<KestromData> kestrom;  // none when no capture was taken
  std::optional<std::string> action;
  std::string toolOutput;
  ExhaustionCompletion completion;
  ExhaustionResourceType kind = ExhaustionResourceType::kFileDescriptors;
  std::uint64_t flags = 0;
  std::time_t gatheredAt = 0;
  std::uint64_t count = 0;
  std::uint64_t limit = 0;
  pid_t pid = -1;
};

// "Exhaustion_FileDescriptors", "ExhaustionFatal_Ports", ...
const char* ExhaustionReportPrefix(ExhaustionResourceType kind, std::uint64_t flags);

// "PREFIX_NAME_TIME": NAME the last path component of the process name made
// fit for a file name ("(null)" without one), TIME the local time
// "%F_%H-%M-%S".
std::string ExhaustionReportBase(const char* prefix, const std::optional<std::string>& processName,
                                 std::time_t gatheredAt);

// Writes the report into a new file of directory: "BASE.txt", or "BASE.2.txt"
// and on while a name is taken. 0, or HvConditionReportNotSaved after the
// error line (a file that could not be written whole is removed again). On
// success *path (may be null) names the file.
std::uint64_t WriteExhaustionReportFile(const std::string& directory, const ExhaustionReport& report,
                                        std::string* path);

// The background step of a gathered report: writes it into the data
// directory, schedules the clean-up of its prefix, calls the completion
// once and releases the transaction.
void WriteExhaustionReport(ExhaustionReport report);

// Records on fd that the file may be removed first; a negative fd is
// ignored. Failure is logged only.
void MarkFilePurgeable(int fd);

// Removes, from the open directory dirFd, the regular files whose names
// begin with prefix and whose last status change lies age seconds or more
// before now. Links, directories and other files are left alone.
void RemoveOldReports(int dirFd, const std::string& prefix, std::uint64_t age, std::time_t now);

// Takes the reference time now and removes the old files of prefix from the
// data directory on a background queue, under a transaction.
void CleanupReportDirectory(const std::string& prefix, std::uint64_t age);

// The wall clock the clean-up takes its reference time from; tests set
// their own (null: the real one).
using ExhaustionWallClock = std::time_t (*)();
void SetExhaustionWallClock(ExhaustionWallClock clock);

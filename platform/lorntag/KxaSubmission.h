// Filing logs with the crash-log service. On this platform a filed log is a
// file of its own in the crash-log directory, which the service's collector
// picks up: a first line of JSON that says what the log is, then the body the
// caller's writer produced. A log appears there whole or not at all, and never
// in place of another, so a collector never reads one half-written and a
// name taken from a process can never aim the write at someone else's file.
//
// Callable from any thread; the writer runs on the caller's.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

inline constexpr char kKxaCrashLogDirectory[] = "/var/ruvane/Library/Logs/Lorntag";
inline constexpr char kKxaLogSuffix[] = ".kxalog";

// Bug types of the service's own; the others callers pass as literal numbers.
inline constexpr char kKxaProblemTypeExcResource[] = "exc_resource";
inline constexpr char kKxaProblemTypeNewMicroKS[] = "microkestrom";

// Metadata keys the service knows. Its own keys carry the "kxa." prefix, so
// they never meet the plain keys ("app_name", "bundle_id", ...) callers add.
inline constexpr char kKxaLogMetadataAppName[] = "kxa.app_name";
inline constexpr char kKxaLogMetadataIncidentID[] = "kxa.incident_id";
inline constexpr char kKxaLogMetadataBundleID[] = "kxa.bundle_id";
inline constexpr char kKxaLogOptionReopenPath[] = "kxa.reopen_path";

// A metadata value as the header writes it: a JSON string, true/false, an
// exact unsigned integer, or a number (null when not finite).
using KxaMetadataValue = std::variant<std::string, bool, std::uint64_t, double>;
// Entries in the order they are written; keys are not merged.
using KxaMetadata = std::vector<std::pair<std::string, KxaMetadataValue>>;

// Options of a submission: the service takes none on this platform.
struct KxaLogOptions {};

// The open log handed to a writer. The descriptor stays the library's: a
// writer that wants a stream works on a dup of it and closes that.
class KxaFileHandle {
 public:
  explicit KxaFileHandle(int fileDescriptor) : fileDescriptor_(fileDescriptor) {}
  // The log's descriptor, positioned after the header; -1 when there is none.
  int fileDescriptor() const { return fileDescriptor_; }
  std::string debugDescription() const;

 private:
  int fileDescriptor_;
};

// Writes the body; true when all of it was written. The log is kept only then.
using KxaLogWriter = std::function<bool(const KxaFileHandle&)>;

// Files a log named after logName in kKxaCrashLogDirectory (made when
// missing, refused when not root's alone): the file is
// "<logName as one safe name>-<yyyy-MM-dd-HHmmss>[.N].kxalog" in local time,
// ".N" counting from 1 while a name is taken; in the safe name every byte but
// ASCII letters, digits, '-', '_' and '.' is '_', as is a leading '.', it has
// at most 200 bytes and is "log" when empty. The first line is one JSON
// object: "log_name" (the exact name), "bug_type", "os_version" (the kernel
// release, as uname gives it) and "metadata" (an object, entries in order);
// bytes of a string that are not UTF-8 are written as U+FFFD.
// False, with no file left behind, when the directory cannot be used, any
// write fails or the writer answers false.
bool KxaWriteLogForSubmission(const std::string& bugType, const std::string& logName,
                              const KxaMetadata& metadata, const KxaLogOptions& options,
                              const KxaLogWriter& writer);

// The same, dated as if filed at time now.
bool KxaWriteLogForSubmissionAtTime(std::time_t now, const std::string& bugType, const std::string& logName,
                                    const KxaMetadata& metadata, const KxaLogOptions& options,
                                    const KxaLogWriter& writer);

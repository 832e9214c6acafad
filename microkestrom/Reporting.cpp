/*
 * Turns a printer's finished report into a crash-log submission or, for a shutdown stall, a text
 * file. SaveReport wraps the crash-log library as the submitter and calls SaveReportWith, which
 * reads the target's facts, finds the kind's row in the filing table and builds the type, log name
 * and metadata. The submitter also gets a writer, which prints the report between the optional
 * blobs into the log the service opened. A stall leaves this path before the table is consulted
 * and uses neither blobs nor submitter.
 */
#include "microkestrom/Reporting.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/Assert.h"
#include "core/Log.h"
#include "core/RuntimeHelpers.h"
#include "platform/lorntag/KxaSettings.h"
#include "platform/sys/ScopedFd.h"
#include "platform/sys/TrustedPath.h"

namespace {

constexpr std::size_t kTimestampSize = 50;
constexpr mode_t kStallFileMode = 0644;
constexpr char kFirstPartyPrefix[] = "com.quennet.";

// How the service files one kind. A log name that is a suffix follows the
// target's name; the others stand alone.
struct KindFiling {
  std::uint32_t kind;
  const char* bugType;
  const char* fatalBugType;
  const char* logName;
  const char* fatalLogName;
  // Decides two things in SaveReportWith: a row with true is refused when the target has no name,
  // and only such a row can be filed as fatal.
  bool logNameIsSuffix;
  // Said once per process life when a fatal report takes the non-fatal type.
  const char* fatalNotice;
};

// The rows with a notice are those whose fatal and non-fatal types are the same although a fatal
// report can occur. The periodic rows need none, because their fatal flag is dropped before the
// lookup.
constexpr KindFiling kKindFilings[] = {
    {DID_CPU_RESOURCE, kKxaProblemTypeExcResource, "206", ".cpu_resource", ".cpu_resource_fatal", true,
     nullptr},
    {DID_WAKEUPS_RESOURCE, "142", "142", ".wakeups_resource", ".wakeups_resource", true,
     "No bug type for fatal cpu wakeups reports, using non-fatal bug type"},
    {DID_DISK_WRITES_RESOURCE, "145", "145", ".diskwrites_resource", ".diskwrites_resource", true,
     "No bug type for fatal disk writes reports, using non-fatal bug type"},
    {DID_QORRIN, kKxaProblemTypeNewMicroKS, kKxaProblemTypeNewMicroKS, "periodic-microkestrom-report",
     "periodic-microkestrom-report", false, nullptr},
    {DID_QORRIN_IO, "144", "144", "periodic-io-microkestrom-report", "periodic-io-microkestrom-report", false,
     nullptr},
};

// A kind without a row gives nullptr, which SaveReportWith answers with false.
const KindFiling* FilingOfKind(std::uint32_t kind) {
  for (const KindFiling& filing : kKindFilings) {
    if (filing.kind == kind) return &filing;
  }
  return nullptr;
}

// The index comes from pointer subtraction, so filing must be a reference into kKindFilings
// itself; a copied row would give a meaningless index. The caller checks that fatalNotice is not
// null.
void LogFatalNoticeOnce(const KindFiling& filing) {
  static std::once_flag onces[std::size(kKindFilings)];
  std::size_t index = static_cast<std::size_t>(&filing - kKindFilings);
  std::call_once(onces[index], [&] { Log(LogLevel::kFault, "%s", filing.fatalNotice); });
}

// The format must consume exactly one double. With "%.0f", a duration of 1.5 seconds arrives here
// as 1500.0 and becomes "1500".
std::string StringWithFormat(const char* format, double value) {
  char text[64];
  ClampedSnprintf(text, sizeof text, format, value);
  return text;
}

// Writes a blob whole; a short write is logged and the writing goes on.
bool WriteBlob(std::FILE* stream, std::string_view blob, const char* what) {
  // An empty blob counts as written, and the caller still puts the separator beside it.
  if (blob.empty()) return true;
  // Cleared first, so that a short write does not log an error left over from an earlier call.
  errno = 0;
  if (std::fwrite(blob.data(), 1, blob.size(), stream) == blob.size()) return true;
  int error = errno;
  Log(LogLevel::kError, "Unable to write %s to output file: %d (%s)", what, error, std::strerror(error));
  return false;
}

bool WriteSeparator(std::FILE* stream) {
  return std::fwrite(kReportBlobSeparator.data(), 1, kReportBlobSeparator.size(), stream) ==
         kReportBlobSeparator.size();
}

// Fills the log the service opened, on a duplicate of its descriptor so the
// service's own stays open. Every piece is written even after one failed;
// the answer says whether all of them went in.
bool WriteReportBody(const KxaFileHandle& handle, KvSamplePrinter& printer, ReportBlob preBlob,
                     ReportBlob postBlob) {
  int fd = handle.fileDescriptor();
  if (fd == -1) {
    Log(LogLevel::kFault, "KxaWriteLogForSubmission provided invalid fd: %s",
        handle.debugDescription().c_str());
    return false;
  }
  // The stream made from this descriptor closes it in fclose, which would otherwise close the
  // service's own.
  int duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) {
    int error = errno;
    Log(LogLevel::kFault, "dup of KXA file handle failed: %d (%s)", error, std::strerror(error));
    return false;
  }
  // Append mode puts the text after whatever the log already holds.
  std::FILE* stream = ::fdopen(duplicate, "a");
  if (stream == nullptr) {
    int error = errno;
    Log(LogLevel::kFault, "unable to fdopen KXA dup fd: %d (%s)", error, std::strerror(error));
    ::close(duplicate);
    return false;
  }
  bool complete = true;
  // A blob that is present but empty still brings its separator; only an absent one leaves both
  // out. With both present the order is pre-blob, separator, report, separator, post-blob.
  if (preBlob) {
    complete &= WriteBlob(stream, *preBlob, "pre-blob");
    complete &= WriteSeparator(stream);
  }
  printer.printToStream(stream);
  if (postBlob) {
    complete &= WriteSeparator(stream);
    complete &= WriteBlob(stream, *postBlob, "post-blob");
  }
  // The printer returns no result here, so the stream's error flag is what shows a failed print.
  // It must be read before fclose ends the stream, and fclose is checked too because the last
  // buffered bytes may fail only there. The &= does not short-circuit, so the stream is closed
  // even after a failure.
  complete &= std::ferror(stream) == 0;
  complete &= std::fclose(stream) == 0;
  return complete;
}

// For a target named "Foo", a fatal CPU report gives "Foo.cpu_resource_fatal"; a DID_QORRIN report
// gives "periodic-microkestrom-report" whatever the target.
std::string LogNameOf(const KindFiling& filing, bool fatal, const std::string& targetName) {
  const char* name = fatal ? filing.fatalLogName : filing.logName;
  return filing.logNameIsSuffix ? targetName + name : std::string(name);
}

// Gives an unnamed file its name; without the capability to link a
// descriptor directly, through its /proc entry.
bool LinkUnnamedFile(int fd, int directory, const char* name) {
  if (::linkat(fd, "", directory, name, AT_EMPTY_PATH) == 0) return true;
  // Only the errors that a missing capability can cause lead to the second try. Others, such as
  // EEXIST for a name already taken, go back with errno intact for the caller to log.
  if (errno != ENOENT && errno != EPERM) return false;
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  // The /proc entry is a symbolic link; without AT_SYMLINK_FOLLOW the call would try to link that
  // entry instead of the open file.
  return ::linkat(AT_FDCWD, self.c_str(), directory, name, AT_SYMLINK_FOLLOW) == 0;
}

// What failed while filing a stall report, from errno.
bool StallFileFailed(const std::string& path, int error) {
  // Takes the error as a value because later calls may change errno, and returns false so that
  // callers can return it directly.
  Log(LogLevel::kFault, "Unable to create stream from %s: %d (%s)", path.c_str(), error,
      std::strerror(error));
  return false;
}

}  // namespace

// Without a store or a target process the defaults stand: no name and developerType -1.
ReportTargetFacts ReportTargetFactsOf(const KvSamplePrinter& printer) {
  ReportTargetFacts facts;
  std::shared_ptr<KvTask> task = printer.sampleStore() ? printer.sampleStore()->targetProcess() : nullptr;
  if (!task) return facts;
  facts.name = task->name();
  facts.debugDescription = task->debugDescription();
  facts.developerType = task->developerType();
  facts.bundleIdentifier = task->bundleIdentifier();
  facts.bundleVersion = task->bundleVersion();
  facts.bundleShortVersion = task->bundleShortVersion();
  facts.isBeta = task->isBeta();
  facts.cohortID = task->cohortID();
  facts.merekID = task->merekID();
  if (std::shared_ptr<KvLoadInfo> image = task->mainBinary()) facts.mainBinaryUUID = image->uuid;
  facts.mainBinaryPath = task->mainBinaryPath();
  return facts;
}

// The bundle identifier counts only while the developer type is undetermined: "com.quennet.notes"
// is first party with -1 but not with 2. The prefix ends in a dot, so "com.quennetic.app" does not
// match.
bool ReportTargetIsFirstParty(const ReportTargetFacts& target) {
  if (target.developerType == 1) return true;
  if (target.developerType != -1) return false;
  return target.bundleIdentifier && target.bundleIdentifier->starts_with(kFirstPartyPrefix);
}

KxaMetadata ReportMetadata(const ReportTargetFacts& target, const std::optional<KvUuid>& incidentUUID,
                           const ReportFilingRequest& request, bool shareWithAppDevs) {
  std::string appName = target.name.value_or("Unknown");
  KxaMetadata metadata = {
      {kKxaLogMetadataAppName, appName},
      {"app_name", appName},
      {"is_first_party", ReportTargetIsFirstParty(target)},
      {"share_with_app_devs", shareWithAppDevs},
  };
  if (incidentUUID) metadata.emplace_back(kKxaLogMetadataIncidentID, incidentUUID->UUIDString());
  if (target.mainBinaryUUID) {
    // An image without an identity yields an empty slice_uuid, while a target without a known
    // image yields no such entry.
    metadata.emplace_back(
        "slice_uuid", target.mainBinaryUUID->isNull() ? std::string() : target.mainBinaryUUID->UUIDString());
  }
  if (target.bundleIdentifier) metadata.emplace_back(kKxaLogMetadataBundleID, *target.bundleIdentifier);
  if (target.bundleVersion) metadata.emplace_back("build_version", *target.bundleVersion);
  if (target.bundleShortVersion) metadata.emplace_back("app_version", *target.bundleShortVersion);
  // The cohort is reported only for beta targets, even if one is set on another.
  if (target.isBeta) {
    metadata.emplace_back("is_beta", true);
    if (target.cohortID) metadata.emplace_back("app_cohort", *target.cohortID);
  }
  if (target.merekID != 0) metadata.emplace_back("merek_id", target.merekID);
  // The path is added only when the caller asked for reopening and it is absolute; an empty or
  // relative path is left out.
  if (request.reopen && target.mainBinaryPath.starts_with('/')) {
    metadata.emplace_back(kKxaLogOptionReopenPath, target.mainBinaryPath);
  }
  if (request.timestamp > 0) {
    char text[kTimestampSize];
    FormatTimestamp(text, sizeof text, false, request.timestamp);
    metadata.emplace_back("timestamp", std::string(text));
  }
  if (request.duration > 0)
    metadata.emplace_back("duration_ms", StringWithFormat("%.0f", request.duration * 1000));
  return metadata;
}

// The name has a resolution of one second, so two stalls in the same second get the same path and
// the later one cannot take it. Should the local time be unavailable, the date part stays empty.
std::string ShutdownStallReportPath(std::time_t now) {
  struct tm local {};
  char date[32] = "";
  if (::localtime_r(&now, &local) != nullptr) std::strftime(date, sizeof date, "%Y-%m-%d-%H%M%S", &local);
  return std::string(kKxaCrashLogDirectory) + "/ShutdownStall-" + date + ".txt";
}

bool FileShutdownStallReport(KvSamplePrinter& printer, std::time_t now) {
  std::string path = ShutdownStallReportPath(now);
  // On a fresh machine nothing else has made the directory yet.
  if (Status ensured = sys::EnsureTrustedDirectory(kKxaCrashLogDirectory, nullptr); !ensured) {
    return StallFileFailed(path, ensured.error());
  }
  // Both the creation and the naming below go through this descriptor, so they reach the same
  // directory even if the path changes meanwhile. O_NOFOLLOW refuses a symbolic link in the last
  // path component.
  ScopedFd directory(::open(kKxaCrashLogDirectory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory) return StallFileFailed(path, errno);
  // Unnamed until complete: a run that ends in the middle leaves nothing.
  ScopedFd file(::openat(directory.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, kStallFileMode));
  if (!file) return StallFileFailed(path, errno);
  // release() hands ownership to the stream, so the number is kept for the mode change and the
  // link. It is valid until fclose, and must be closed by hand if fdopen fails.
  int fd = file.get();
  std::FILE* stream = ::fdopen(file.release(), "w");
  if (stream == nullptr) {
    int error = errno;
    ::close(fd);
    return StallFileFailed(path, error);
  }
  printer.printToStream(stream);
  // Flushed before the link, so the buffered text is in the file by the time its name appears.
  bool written = std::fflush(stream) == 0 && std::ferror(stream) == 0;
  int error = errno;
  // Not the umask's say: under umask 0 the report would be world-writable.
  if (written && ::fchmod(fd, kStallFileMode) != 0) written = false, error = errno;
  std::string name = path.substr(path.rfind('/') + 1);
  // Linking needs the open descriptor and therefore comes before fclose. Each step runs only while
  // the earlier ones succeeded, so error keeps the first failure.
  if (written && !LinkUnnamedFile(fd, directory.get(), name.c_str())) written = false, error = errno;
  if (std::fclose(stream) != 0 && written) written = false, error = errno;
  return written || StallFileFailed(path, error);
}

bool SaveReportWith(const ReportSubmitter& submit, KvSamplePrinter& printer, ReportBlob preBlob,
                    ReportBlob postBlob, const ReportFilingRequest& request) {
  Log(LogLevel::kDebug, "Saving %s report", ReportTypeName(request.kind, request.lite));
  // Relies on the numeric order of the kind constants: anything below DID_MANUAL or above
  // DID_MANUAL_MICROKESTROMS_IO is refused before the target is read.
  if (request.kind < DID_MANUAL || request.kind > DID_MANUAL_MICROKESTROMS_IO) return false;
  ReportTargetFacts target = ReportTargetFactsOf(printer);
  if (request.kind == DID_MANUAL) {
    AssertionFailure("SaveReport", __FILE_NAME__, __LINE__, -1, "%s: %s: DID_MANUAL status while reporting",
                     "status != DID_MANUAL", target.name ? target.name->c_str() : "No app");
  }
  if (request.kind == DID_SHUTDOWN_STALL) return FileShutdownStallReport(printer, std::time(nullptr));
  // No caller files these: their reports go to a file or standard output.
  const KindFiling* filing = FilingOfKind(request.kind);
  if (filing == nullptr) return false;
  // Without this check the log would be named by the bare suffix, such as ".cpu_resource".
  if (filing->logNameIsSuffix && !target.name) {
    Log(LogLevel::kError, "No target process to name a %s report after, not filing it",
        ReportTypeName(request.kind, request.lite));
    return false;
  }
  // Only the resource kinds, named after their target, have a fatal form.
  bool fatal = request.fatal && filing->logNameIsSuffix;
  if (fatal && filing->fatalNotice != nullptr) LogFatalNoticeOnce(*filing);
  std::string bugType = fatal ? filing->fatalBugType : filing->bugType;
  // The empty fallback is reached only for names that stand alone, since a suffix without a target
  // name was refused above.
  std::string logName = LogNameOf(*filing, fatal, target.name.value_or(""));
  KxaMetadata metadata = ReportMetadata(target, printer.incidentUUID(), request,
                                        KxaSystemConfiguration::sharedInstance().optIn3rdParty());
  // The writer holds references to this call's printer and blobs, so submit must run it before
  // returning and must not keep it. The result is the submitter's own answer.
  return submit(bugType, logName, metadata, [&](const KxaFileHandle& handle) {
    return WriteReportBody(handle, printer, preBlob, postBlob);
  });
}

bool SaveReport(KvSamplePrinter& printer, ReportBlob preBlob, ReportBlob postBlob, std::uint32_t kind,
                bool lite, bool fatal, bool reopen, double timestamp, double duration) {
  ReportSubmitter library = [](const std::string& bugType, const std::string& logName,
                               const KxaMetadata& metadata, const KxaLogWriter& writer) {
    return KxaWriteLogForSubmission(bugType, logName, metadata, KxaLogOptions{}, writer);
  };
  // The fields are filled by position, so the order must match ReportFilingRequest; swapping two
  // of the bools or the two doubles would still compile.
  return SaveReportWith(library, printer, preBlob, postBlob,
                        {kind, lite, fatal, reopen, timestamp, duration});
}

/*
 * Writes a finished ExhaustionReport to a numbered text file and, after a success, clears out old
 * reports with the same prefix. The file is opened, marked purgeable, wrapped in a stream and
 * filled in a fixed order: header, tool output, body and footer, then the binary form of the
 * sample store. When the stream cannot be made, filled or closed, the file is unlinked and a
 * condition bit returned. The report carries its completion and transaction along, and both are
 * used up once the outcome is known.
 */
#include "service/ExhaustionReportFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <span>
#include <utility>

#include "core/HalvorkDirectory.h"
#include "core/Log.h"
#include "core/MonitoringConditions.h"
#include "core/ReportFile.h"
#include "core/SafeOpen.h"
#include "core/Transaction.h"
#include "platform/calyxon/KvSamplePrinter.h"
#include "platform/calyxon/KvSampleStore.h"
#include "platform/calyxon/KvUuid.h"
#include "platform/dispatch/Queue.h"

namespace {

constexpr const char* kReportSuffix = ".txt";
// The value the mark carries: the urgency class a purge would go by.
constexpr std::uint64_t kPurgeableValue = 0x10045;

// Null means the system clock.
std::atomic<ExhaustionWallClock> wallClock{nullptr};

std::time_t Now() {
  // Loaded once, so a concurrent reset to null cannot fall between the test and the call.
  ExhaustionWallClock clock = wallClock.load();
  return clock != nullptr ? clock() : std::time(nullptr);
}

// "/usr/sbin/lsof" gives "lsof", a name without a slash is returned whole, and a path ending in a
// slash gives an empty string.
std::string LastComponent(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

const char* EventName(ExhaustionResourceType kind) {
  return kind == ExhaustionResourceType::kPorts ? "port exhaustion" : "file descriptor exhaustion";
}

const char* ToolName(ExhaustionResourceType kind) {
  return kind == ExhaustionResourceType::kPorts ? "xrk" : "lsof";
}

std::shared_ptr<KvSampleStore> ReportStore(const ExhaustionReport& report) {
  std::shared_ptr<KvSampleStore> store = KvSampleStore::createForLiveSampling();
  store->setDataGatheringOptions(store->dataGatheringOptions() & ~kKvBulkSymbolication);
  if (report.kestrom != nullptr) {
    // A kestrom that cannot be added is only logged; the report goes on without it.
    Status added = store->addTelvarKestrom(std::span(report.kestrom->bytes(), report.kestrom->size()));
    if (!added.ok())
      LogPid(LogLevel::kError, report.pid, "Unable to add kestrom: %s", added.describe().c_str());
  }
  store->setTargetProcessId(report.pid);
  store->postprocess();
  store->setActionTaken(report.action);
  store->setEvent(std::string(EventName(report.kind)));
  // Two 64-bit numbers take at most 20 digits each and the words between them 31 characters, so 72
  // bytes with the terminator fit.
  char note[96];
  std::snprintf(note, sizeof note, "%" PRIu64 " allocated, exceeding limit of %" PRIu64, report.count,
                report.limit);
  store->setEventNote(std::string(note));
  return store;
}

// Prints either the header alone or the body with the footer. Two calls on one printer thus leave
// room for the tool output between them; each call sets all three options, so nothing carries over
// from the last.
void PrintSections(KvSamplePrinter& printer, bool header, std::FILE* stream) {
  printer.options()->setDisplayHeader(header);
  printer.options()->setDisplayBody(!header);
  printer.options()->setDisplayFooter(!header);
  printer.printToStream(stream);
}

// Every section of the layout, in order; false as soon as the stream
// reports a failed write.
bool WriteSections(const ExhaustionReport& report, std::FILE* stream) {
  std::shared_ptr<KvSampleStore> store = ReportStore(report);
  std::shared_ptr<KvSamplePrinter> printer = KvSamplePrinter::createWithSampleStore(store);
  printer->setIncidentUUID(KvUuid::Random());
  PrintSections(*printer, true, stream);
  std::fputc('\n', stream);
  // The stream's error flag stays set once raised, so this one test covers the header and the
  // newline, whose own results are not looked at.
  if (std::ferror(stream)) return false;
  if (!report.toolOutput.empty() && std::fwrite(report.toolOutput.data(), 1, report.toolOutput.size(),
                                                stream) != report.toolOutput.size()) {
    int error = errno;
    LogPid(LogLevel::kError, report.pid, "Unable to write %s output to buffer: %d (%s)",
           ToolName(report.kind), error, std::strerror(error));
    return false;
  }
  PrintSections(*printer, false, stream);
  std::fputc('\n', stream);
  if (std::ferror(stream)) return false;
  // Set after both text parts are printed, so the tool output is in the store only for the binary
  // form that follows.
  store->setCustomOutput(report.toolOutput);
  return store->saveBinaryFormatToStream(stream) && !std::ferror(stream);
}

std::uint64_t NotWritten(const ExhaustionReport& report, const std::string& path, int error) {
  // The callers clear errno beforehand, so 0 means the failure left no reason behind; EIO keeps
  // the log from reporting success.
  if (error == 0) error = EIO;
  LogPid(LogLevel::kError, report.pid, "could not write to file %s: %d (%s)", path.c_str(), error,
         std::strerror(error));
  ::unlink(path.c_str());
  return HvConditionReportNotSaved;
}

// Age counts from the last inode change, so a change of mode or attributes renews it too. With a
// limit of 100 and now at 1000, a ctime of 900 is old enough and 901 is not. The signed arithmetic
// makes a ctime in the future a negative age, which is kept.
bool IsOldEnough(const struct stat& st, std::uint64_t age, std::time_t now, const std::string& path) {
  long old = static_cast<long>(now - st.st_ctime);
  long limit = static_cast<long>(age);
  if (old < limit) {
    Log(LogLevel::kDebug, "Not unlinking %s which is %lds old (<%lds)", path.c_str(), old, limit);
    return false;
  }
  Log(LogLevel::kInfo, "Unlinking %s which is %lds old (>=%lds)", path.c_str(), old, limit);
  return true;
}

}  // namespace

// Cleanup matches files by these same prefixes. None of the four begins another, so clearing one
// sort of report leaves the other three alone; a new prefix must keep that up.
const char* ExhaustionReportPrefix(ExhaustionResourceType kind, std::uint64_t flags) {
  bool fatal = (flags & kExhaustionFlagFatal) != 0;
  if (kind == ExhaustionResourceType::kPorts) return fatal ? "ExhaustionFatal_Ports" : "Exhaustion_Ports";
  return fatal ? "ExhaustionFatal_FileDescriptors" : "Exhaustion_FileDescriptors";
}

std::string ExhaustionReportBase(const char* prefix, const std::optional<std::string>& processName,
                                 std::time_t gatheredAt) {
  std::string name = processName ? ReportFileBaseName(LastComponent(*processName).c_str()) : std::string();
  // Covers both a missing process name and one that ReportFileBaseName reduces to nothing: a port
  // report then starts with "Exhaustion_Ports_(null)_", followed by the local date and time.
  if (name.empty()) name = "(null)";
  struct tm local {};
  ::localtime_r(&gatheredAt, &local);
  char time[64] = "";
  std::strftime(time, sizeof time, "%F_%H-%M-%S", &local);
  return std::string(prefix) + "_" + name + "_" + time;
}

std::uint64_t WriteExhaustionReportFile(const std::string& directory, const ExhaustionReport& report,
                                        std::string* path) {
  const char* prefix = ExhaustionReportPrefix(report.kind, report.flags);
  std::string chosen;
  ScopedFd fd(
      OpenNumberedReportFile(directory, ExhaustionReportBase(prefix, report.processName, report.gatheredAt),
                             kReportSuffix, O_RDWR | kOpenNoSymlinksInPath, ::geteuid(), 0644, &chosen));
  if (!fd.valid()) {
    int error = errno;
    LogPid(LogLevel::kError, report.pid, "could not open log file %s: %d (%s)", chosen.c_str(), error,
           std::strerror(error));
    return HvConditionReportNotSaved;
  }
  // Exactly 0644 whatever the umask.
  (void)::fchmod(fd.get(), 0644);
  // A failed mark is logged and does not stop the report.
  MarkFilePurgeable(fd.get());
  ScopedFile stream = StreamOwningFd(std::move(fd), "w");
  if (!stream.valid()) {
    int error = errno;
    LogPid(LogLevel::kError, report.pid, "could not fdopen log file %s: %d (%s)", chosen.c_str(), error,
           std::strerror(error));
    ::unlink(chosen.c_str());
    return HvConditionReportNotSaved;
  }
  errno = 0;
  if (!WriteSections(report, stream.get())) return NotWritten(report, chosen, errno);
  errno = 0;
  // Closing flushes what is still buffered, so a full disk may show up only here. release() gives
  // up ownership first, or the stream would be closed twice.
  if (std::fclose(stream.release()) != 0) return NotWritten(report, chosen, errno);
  Log(LogLevel::kDefault, "%s [%d] Saved %s report to %s",
      report.processName ? LastComponent(*report.processName).c_str() : "(null)",
      static_cast<int>(report.pid), prefix, chosen.c_str());
  // Set on success only; after a failure the caller's string is untouched.
  if (path != nullptr) *path = chosen;
  return 0;
}

void WriteExhaustionReport(ExhaustionReport report) {
  // Old reports are cleared only once a new one is saved, so a run of failed writes does not eat
  // up the existing ones.
  std::uint64_t conditions = WriteExhaustionReportFile(kHalvorkDirectory, report, nullptr);
  if (conditions == 0)
    CleanupReportDirectory(ExhaustionReportPrefix(report.kind, report.flags), kExhaustionReportMaxAge);
  if (report.completion) report.completion(conditions);
  // A cleanup started above already holds its own transaction, so dropping this one leaves no idle
  // gap before it.
  report.transaction.reset();
}

void MarkFilePurgeable(int fd) {
  if (fd < 0) return;
  // Flags of 0 create the attribute or replace an existing one; the value is stored as its 8 raw
  // bytes in host order.
  if (::fsetxattr(fd, kPurgeableAttribute, &kPurgeableValue, sizeof kPurgeableValue, 0) == 0) {
    Log(LogLevel::kDebug, "Marked file purgeable");
    return;
  }
  int error = errno;
  Log(LogLevel::kError, "Failed to mark file purgeable: %d (%s)", error, std::strerror(error));
}

void RemoveOldReports(int dirFd, const std::string& prefix, std::uint64_t age, std::time_t now) {
  // closedir closes the descriptor it was given, so the listing gets a duplicate and dirFd stays
  // open for the stat and unlink calls. The two share one read position, which is why the listing
  // is rewound before the first read.
  int listed = ::dup(dirFd);
  DIR* dir = listed >= 0 ? ::fdopendir(listed) : nullptr;
  if (dir == nullptr) {
    int error = errno;
    // Needed only when fdopendir failed; after a success the DIR owns the duplicate.
    if (listed >= 0) ::close(listed);
    Log(LogLevel::kError, "Unable to read the halvork directory: %d (%s)", error, std::strerror(error));
    return;
  }
  ::rewinddir(dir);
  while (struct dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0) {
      Log(LogLevel::kDebug, "File %s doesn't match prefix %s", name, prefix.c_str());
      continue;
    }
    // Used for log lines only; the stat and the unlink go by dirFd and the bare name, so they act
    // in the directory being listed.
    std::string path = std::string(kHalvorkDirectory) + "/" + name;
    struct stat st;
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      int error = errno;
      Log(LogLevel::kError, "Stat failed for %s, left in place: %d (%s)", path.c_str(), error,
          std::strerror(error));
      continue;
    }
    // The stat does not follow links, so a symbolic link is skipped here along with directories,
    // whatever it points to.
    if (!S_ISREG(st.st_mode)) continue;
    if (IsOldEnough(st, age, now, path)) (void)::unlinkat(dirFd, name, 0);
  }
  ::closedir(dir);
}

void CleanupReportDirectory(const std::string& prefix, std::uint64_t age) {
  // Read at the call and not when the queue gets to the work, so time spent waiting does not age
  // any file.
  std::time_t now = Now();
  std::shared_ptr<zelq::Transaction> transaction =
      CreateTransaction("Cleanup halvork dir for %s", prefix.c_str());
  // The captured transaction keeps the process from counting as idle until the cleanup has
  // finished, on the early return as well.
  dispatch::Queue::Global(dispatch::Qos::kBackground)->async([prefix, age, now, transaction] {
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, so nothing is
    // removed through one.
    ScopedFd dir(::open(kHalvorkDirectory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) {
      int error = errno;
      Log(LogLevel::kError, "Unable to opendir %s: %d (%s)", kHalvorkDirectory, error, std::strerror(error));
      return;
    }
    RemoveOldReports(dir.get(), prefix, age, now);
  });
}

// Passing null restores the system clock.
void SetExhaustionWallClock(ExhaustionWallClock clock) {
  wallClock.store(clock);
}

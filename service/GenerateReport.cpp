/*
 * Turns one client request into one report file in the crash-log directory. DoGenerateHalvork
 * resolves that directory, reserves an empty file in it, then either samples in this process or
 * spawns a child to do the work. Both roads carry a RequestEnd holding the reserved path and the
 * callback, and both settle the request through its finish. In process, the sampling completion
 * labels the sampled process, applies the flags and writes the file; with a child, its standard
 * error is collected and checked for the path it reports. The reservation has to come first,
 * because both roads write to that path and a failure removes it.
 */
#include "service/GenerateReport.h"

#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "core/Log.h"
#include "core/ReportFile.h"
#include "core/RuntimeHelpers.h"
#include "core/SafeOpen.h"
#include "core/SanitizedString.h"
#include "core/StartSampling.h"
#include "platform/calyxon/KvMachTime.h"
#include "platform/calyxon/KvSpawn.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Source.h"
#include "platform/lorntag/KxaSubmission.h"
#include "platform/sys/TrustedPath.h"

namespace {

constexpr double kDefaultDuration = 10.0;
// In seconds. Both roads multiply by 1000000, so the default becomes 10000 microseconds between
// samples.
constexpr double kDefaultInterval = 0.01;
// Counts the terminating null: a path of 1023 characters passes, one of 1024 is refused.
constexpr std::size_t kPathSize = 1024;
constexpr const char* kSigningIdentifier = "com.quennet.halvork";

// For log arguments: the pointer may point into the optional's own string, so it holds only while
// that string is alive and unchanged.
const char* OrNull(const std::optional<std::string>& text) {
  return text ? text->c_str() : "(null)";
}

// Local time to the second, 19 characters with a four-digit year. Two requests with one stem in
// the same second get the same text, which is why the reservation has to cope with names already
// taken.
std::string Timestamp() {
  time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  char text[32] = "";
  std::strftime(text, sizeof text, "%Y-%m-%d-%T", &local);
  return text;
}

// A count for the child's command line: rounded, halves away from zero, and
// never below 1, so a short request never reads as the default.
long long ChildCount(double value) {
  // 0.4 rounds to 0 and becomes 1, 2.5 becomes 3, and a negative value also becomes 1.
  long long rounded = std::llround(value);
  return rounded > 0 ? rounded : 1;
}

std::shared_ptr<dispatch::Queue> HandlingQueue() {
  return dispatch::Queue::Global(dispatch::Qos::kUserInitiated);
}

// What every road of one request shares: the file reserved for it and the
// callback, called once.
struct RequestEnd {
  // Empty until the reservation succeeds; from then on finish removes this file on any error.
  std::string outputPath;
  GenerateReportCallback callback;

  // The file is removed before the callback runs, so a client told of a failure does not find the
  // leftover. Clearing the callback keeps a second call from answering twice, but a second call
  // with an error would still unlink the file. The path belongs to the caller's string and need
  // not outlive the call.
  void finish(int error, const char* path) {
    if (error != 0) ::unlink(outputPath.c_str());
    if (callback) callback(error, error == 0 ? path : nullptr);
    callback = nullptr;
  }
};

// ---- separate process ----

// One child's output being collected: drained as it comes (a child writing
// more than a pipe holds must never stall), its exit seen by a process-exit
// source. Both sources run on one serial queue of their own.
struct ChildOutput {
  pid_t pid = -1;
  ScopedFd fd;
  std::size_t keep = 0;
  std::string kept;
  std::function<void(std::string)> done;
  std::shared_ptr<dispatch::ReadSource> reader;
  std::shared_ptr<dispatch::ProcessExitSource> exitSource;

  // Reads until end of file or until the pipe is empty for now. It relies on CollectChildOutput
  // having set O_NONBLOCK: with a blocking descriptor the last drain in exited() could wait on a
  // grandchild that still holds the write end.
  void drain() {
    char buffer[16384];
    for (;;) {
      ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
      if (got > 0) {
        AppendKeepingTail(kept, std::string_view(buffer, static_cast<std::size_t>(got)), keep);
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      // EAGAIN only says that nothing is waiting, so it ends the loop without a log line.
      if (got < 0 && errno != EAGAIN) {
        int error = errno;
        Log(LogLevel::kError, "read from child returned error: %d (%s)", error, std::strerror(error));
      }
      return;
    }
  }

  // The child is reaped, what is left in the pipe read without waiting (a
  // grandchild may hold it open), and the cycle with the sources ended.
  void exited() {
    // The status is collected but not looked at: whether the child succeeded is judged from its
    // output and the file. A waitpid failure other than EINTR ends the loop too, so done is still
    // called.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The exit event can be handled before the last read event, and the marker line comes at the
    // end of the output, so without this drain it could be lost.
    drain();
    reader->cancel();
    exitSource->cancel();
    reader.reset();
    exitSource.reset();
    // Moved into a local so that the callback, with the request it captured, is released when this
    // returns.
    std::function<void(std::string)> finish = std::move(done);
    finish(std::move(kept));
  }
};

// The pointers lead into the strings of words, which must stay alive and unchanged while the array
// is in use. The closing null is what marks the end of an argv or envp array.
std::vector<char*> CStrings(std::vector<std::string>& words) {
  std::vector<char*> pointers;
  for (std::string& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Returns once the child is started; the answer comes later from the collector's callback. The
// child's arguments copy the output path, so they must be built before end is moved away.
void RunSeparateProcess(const GenerateReportRequest& request, const std::string& reasonText, RequestEnd end) {
  std::vector<std::string> arguments = GenerateReportChildArguments(request, reasonText, end.outputPath);
  std::vector<std::string> environment = GenerateReportChildEnvironment(environ);
  std::vector<char*> argv = CStrings(arguments);
  std::vector<char*> envp = CStrings(environment);
  int stderrFd = -1;
  pid_t child = KvSpawnPlatformBinaryWithSigningIdentifier(kGenerateReportProgram, kSigningIdentifier,
                                                           argv.data(), envp.data(), nullptr, false, nullptr,
                                                           false, &stderrFd, false);
  // errno may be 0 here, and finish takes 0 for success: it would keep the empty file. ECHILD
  // stands in for that case.
  if (child < 1) {
    end.finish(errno != 0 ? errno : ECHILD, nullptr);
    return;
  }
  // Shared because a std::function can be copied, and each copy must act on the same callback and
  // the same file.
  auto shared = std::make_shared<RequestEnd>(std::move(end));
  CollectChildOutput(child, ScopedFd(stderrFd), kChildOutputKept, [shared](std::string output) {
    // On an error the report's path is empty, but finish then hands the client a null path anyway.
    ChildReport report = ReportFromChildOutput(output, shared->outputPath);
    shared->finish(report.error, report.path.c_str());
  });
}

// ---- in process ----

struct SamplingRequest {
  // Name and pid serve only the line logged on success; the reason text in the report already
  // carries both.
  std::string requesterName;
  pid_t requesterPid = -1;
  pid_t targetPid = -1;
  // 0 means that no thread is singled out.
  std::int64_t tid = 0;
  std::uint64_t flags = 0;
  std::string reasonText;
  std::optional<std::string> signature;
  RequestEnd end;
};

void ApplyRequestFlags(HvSampledProcess& process, std::uint64_t flags) {
  if ((flags & kGenerateReportHeavy) != 0 && process.printOptions())
    process.printOptions()->setPrintHeavyStacks(true);
  // The two format flags switch something off, so flags of 0 give a report with both the text and
  // the binary format.
  process.setIncludeTextualFormatInReport((flags & kGenerateReportNoText) == 0);
  process.setIncludeBinaryFormatInReport((flags & kGenerateReportNoBinary) == 0);
  if ((flags & kGenerateReportSymbolicateWithoutBulk) != 0) {
    process.setShouldSymbolicate(true);
    process.setShouldUseTessium(false);
  }
  // Must stay after the block above so that it wins: with flags 0x18 symbolication is first
  // switched on, then off again.
  if ((flags & kGenerateReportNoSymbolication) != 0) {
    process.setShouldSymbolicate(false);
    process.setShouldUseTessium(false);
  }
}

// Writes the report into the reserved file. 0, or the errno of the step
// that failed (EIO when a failed write left none).
int WriteReport(HvSampledProcess& process, const SamplingRequest& request) {
  const char* path = request.end.outputPath.c_str();
  // Opens the file that ReserveReportFile left empty. The mode has to match the one set there, so
  // the two must be changed together.
  ScopedFd fd(SafeOpen(path, O_WRONLY | O_CREAT | O_TRUNC | kOpenNoSymlinksInPath, ::geteuid(), 0644));
  if (!fd.valid()) {
    // Taken before logging, which may change errno. A 0 is replaced because the caller reads 0 as
    // a written report.
    int error = errno != 0 ? errno : EPERM;
    LogPid(LogLevel::kError, request.targetPid, "generate halvork: unable to open %s for writing: %d (%s)",
           path, error, std::strerror(error));
    return error;
  }
  // The descriptor's ownership passes to the stream, so fd must not be used after this.
  ScopedFile stream = StreamOwningFd(std::move(fd), "w");
  if (!stream.valid()) {
    int error = errno;
    LogPid(LogLevel::kError, request.targetPid, "generate halvork: unable to fdopen %s for writing: %d (%s)",
           path, error, std::strerror(error));
    return error;
  }
  if (SaveReportAndClose(process, std::move(stream))) return 0;
  int error = errno;
  LogPid(LogLevel::kError, request.targetPid, "generate halvork: unable to write report to %s: %d (%s)", path,
         error, std::strerror(error));
  return error;
}

// Runs when sampling is over, whatever ended it: the monitoring reason is logged, and a report is
// written in each case. The reason text, signature, thread and flags must be set before
// WriteReport, which saves the process as it then stands.
void GenerateReportSamplingCompletion(const std::shared_ptr<HvSampledProcess>& process,
                                      DoneMonitoringReason reason, SamplingRequest& request) {
  LogPid(LogLevel::kDebug, request.targetPid, "generate halvork: done monitoring due to %s",
         DoneMonitoringReasonName(reason));
  process->setReason(request.reasonText);
  if (request.signature) process->setSignature(*request.signature);
  if (request.tid != 0) process->setTargetThreadId(static_cast<std::uint64_t>(request.tid));
  ApplyRequestFlags(*process, request.flags);
  int error = WriteReport(*process, request);
  if (error == 0) {
    LogPid(LogLevel::kDefault, request.targetPid,
           "generate halvork: saved report (requested by %s [%d]) to %s", request.requesterName.c_str(),
           static_cast<int>(request.requesterPid), request.end.outputPath.c_str());
  }
  request.end.finish(error, request.end.outputPath.c_str());
}

void RunInProcess(const GenerateReportRequest& request, double duration, double interval,
                  const std::string& requesterName, const std::string& reasonText, RequestEnd end) {
  double intervalUs = interval * 1000000.0;
  // A negative or NaN interval fails the comparison and gives 0; converting a negative double
  // below -1 to an unsigned type would be undefined.
  auto samplingIntervalUs = static_cast<std::uint32_t>(intervalUs > 0 ? intervalUs : 0);
  HvSamplingMode mode = (request.flags & kGenerateReportOnlyTarget) != 0 ? kHvSamplingModeListedProcesses
                                                                         : kHvSamplingModeAllProcesses;
  std::uint32_t options = kStartSamplingGatherLoadInfo | kStartSamplingDoNotJoin;
  // Without a target there is nothing that must exist; requiring it would
  // refuse every such request with ENOENT.
  if ((request.flags & kGenerateReportWithoutTarget) == 0 && request.targetPid >= 0)
    options |= kStartSamplingTargetMustExist;
  // Asked now because end, with its callback, is moved into the sampling request just below.
  bool wantsReply = static_cast<bool>(end.callback);
  // Shared between the completion, which runs after this function has returned, and the failure
  // branch at the end, which needs the same RequestEnd.
  auto sampling = std::make_shared<SamplingRequest>(SamplingRequest{
      .requesterName = requesterName,
      .requesterPid = request.peer.requesterPid,
      .targetPid = request.targetPid,
      .tid = request.tid,
      .flags = request.flags,
      .reasonText = reasonText,
      .signature = request.signature,
      .end = std::move(end),
  });
  // A client waiting for an answer gets the user-initiated queue; without a callback the report is
  // handled at background priority.
  std::shared_ptr<dispatch::Queue> queue =
      wantsReply ? HandlingQueue() : dispatch::Queue::Global(dispatch::Qos::kBackground);
  // The last argument is a point in time, not a length: the current time in seconds plus the
  // duration.
  std::shared_ptr<HvSampledProcess> process = StartSamplingProcess(
      request.targetPid, samplingIntervalUs, 0, mode, std::nullopt, options, queue,
      [sampling](const std::shared_ptr<HvSampledProcess>& sampled, DoneMonitoringReason reason) {
        GenerateReportSamplingCompletion(sampled, reason, *sampling);
      },
      KvMachAbsTimeSecondsGetCurrent() + duration);
  if (process == nullptr) {
    // As with the child, an errno of 0 must not reach finish as a success, so EALREADY replaces
    // it.
    int error = errno != 0 ? errno : EALREADY;
    LogPid(LogLevel::kError, request.targetPid, "generate halvork: unable to sample process: %d (%s)", error,
           std::strerror(error));
    sampling->end.finish(error, nullptr);
  }
}

}  // namespace

// Only an exact 0 picks the default: 0.2 stays 0.2, and a negative value passes through, to be
// raised to 1 on the child's command line.
double EffectiveDuration(double duration) {
  return duration == 0 ? kDefaultDuration : duration;
}

double EffectiveInterval(double interval) {
  return interval == 0 ? kDefaultInterval : interval;
}

std::string GenerateReportReasonText(const std::string& requesterName, pid_t requesterPid,
                                     const std::optional<std::string>& reason) {
  std::string text = "Requested by " + requesterName + " [" + std::to_string(requesterPid) + "]";
  if (!reason) return text;
  // The cleaned copy is ours to free. If it is null the text simply ends after the pid, and free
  // accepts the null.
  char* cleaned = CopySanitizedString(reason->c_str());
  if (cleaned != nullptr) text += std::string(" - ") + cleaned;
  std::free(cleaned);
  return text;
}

// A client's stem is returned as it came, slashes included; ReserveReportFile is what refuses one
// that leads out of the directory.
std::string GenerateReportStem(const std::optional<std::string>& filename, const char* requesterName) {
  if (filename && !filename->empty()) return *filename;
  std::string base = ReportFileBaseName(requesterName);
  return base.empty() ? "halvork" : base;
}

StatusOr<std::string> ResolveCrashLogDirectory(const std::string& directory) {
  char resolved[PATH_MAX];
  if (::realpath(directory.c_str(), resolved) == nullptr) {
    // Only a missing directory is created; any other failure, such as a loop of links, goes back
    // to the caller.
    if (errno != ENOENT) return Status::FromErrno("realpath", directory);
    // Missing: made as root's own, then resolved like an existing one.
    Status made = sys::EnsureTrustedDirectory(directory, nullptr);
    if (!made.ok()) return made;
    if (::realpath(directory.c_str(), resolved) == nullptr) return Status::FromErrno("realpath", directory);
  }
  if (std::strcmp(resolved, "/") == 0) return Status::Error("crash-log directory", directory, EINVAL);
  // Checks the resolved path, so the answer holds for the directory itself and not for a link that
  // leads to it.
  Status trusted = sys::EnsureTrustedDirectory(resolved, nullptr);
  if (!trusted.ok()) return trusted;
  return std::string(resolved);
}

StatusOr<std::string> ReserveReportFile(const std::string& crashLogs, const std::string& resolvedCrashLogs,
                                        const std::string& stem, const std::string& timestamp) {
  // The stem "app" gives "app.", the timestamp and ".halvork.txt" under the directory as it was
  // given.
  std::string path = crashLogs + "/" + stem + "." + timestamp + kGenerateReportSuffix;
  // Each refusal logs its own fault first and then answers EINVAL, which DoGenerateHalvork takes
  // as the sign not to log again.
  auto refuse = [](const char* step, const std::string& subject) {
    return Status::Error(step, subject, EINVAL);
  };
  if (path.size() >= kPathSize) {
    Log(LogLevel::kFault, "generate halvork: filepath %s too large", path.substr(0, kPathSize - 1).c_str());
    return refuse("filepath too large", path);
  }
  // dirname and basename may write into their argument, so each gets its own copy of the path.
  std::string directoryBuffer = path;
  std::string nameBuffer = path;
  std::string directory = ::dirname(directoryBuffer.data());
  std::string name = ::basename(nameBuffer.data());
  char realDirectory[PATH_MAX];
  // Fails when the stem names a subdirectory that does not exist, as "sub/x" would.
  if (::realpath(directory.c_str(), realDirectory) == nullptr) {
    Log(LogLevel::kFault, "NULL realDir (dir %s from %s)", directory.c_str(), path.c_str());
    return refuse("realDir", path);
  }
  Log(LogLevel::kDebug, "dir %s, fullfilename %s, realDir %s, expectedRealDir %s", directory.c_str(),
      name.c_str(), realDirectory, resolvedCrashLogs.c_str());
  std::string_view suffix = kGenerateReportSuffix;
  // A stem of "../x" resolves to the parent directory, and "sub/x" with an existing sub to one
  // level deeper; neither equals the expected directory. The name must also be longer than the 12
  // characters of the suffix, so that a base is left.
  if (resolvedCrashLogs != realDirectory || name.size() <= suffix.size() ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    Log(LogLevel::kFault, "generate halvork: filepath %s not in %s", path.c_str(), kKxaCrashLogDirectory);
    return refuse("filepath not in crash-log directory", path);
  }
  std::string base = name.substr(0, name.size() - suffix.size());
  std::string reserved;
  // The descriptor closes on return; the empty file that stays behind is the reservation.
  ScopedFd fd(OpenNumberedReportFile(realDirectory, base, kGenerateReportSuffix,
                                     O_WRONLY | kOpenNoSymlinksInPath, ::geteuid(), 0644, &reserved));
  if (!fd.valid()) return Status::FromErrno("create", reserved);
  // Exactly 0644 whatever the umask: SafeOpen takes an existing file only
  // with the very mode it was asked for.
  if (::fchmod(fd.get(), 0644) != 0) {
    // Built before the unlink, which could overwrite errno.
    Status status = Status::FromErrno("fchmod", reserved);
    ::unlink(reserved.c_str());
    return status;
  }
  // Checked again because the resolved directory or an added number can make this path longer than
  // the one measured above. The file is removed here since no RequestEnd knows its path yet.
  if (reserved.size() >= kPathSize) {
    ::unlink(reserved.c_str());
    Log(LogLevel::kFault, "generate halvork: filepath %s too large", reserved.c_str());
    return refuse("filepath too large", reserved);
  }
  return reserved;
}

std::vector<std::string> GenerateReportChildArguments(const GenerateReportRequest& request,
                                                      const std::string& reasonText,
                                                      const std::string& outputPath) {
  std::vector<std::string> words = {kGenerateReportProgram, "-noIPC"};
  // Any negative pid stands for a request without a target.
  words.push_back(request.targetPid >= 0 ? std::to_string(request.targetPid) : "-notarget");
  if (request.tid != 0) {
    words.push_back("-targetThreadID");
    words.push_back(std::to_string(request.tid));
  }
  // A duration of 0 gives "10" and one of 0.3 gives "1"; below, an interval of 0 gives "10000u".
  words.push_back(std::to_string(ChildCount(EffectiveDuration(request.duration))));
  words.push_back(std::to_string(ChildCount(EffectiveInterval(request.interval) * 1000000.0)) + "u");
  // The timeline form is the default, so the heavy flag is passed on by leaving this word out.
  if ((request.flags & kGenerateReportHeavy) == 0) words.push_back("-timeline");
  static constexpr std::pair<std::uint64_t, const char*> kFlagOptions[] = {
      {kGenerateReportNoText, "-noText"},
      {kGenerateReportNoBinary, "-noBinary"},
      {kGenerateReportNoSymbolication, "-noSymbolicate"},
      {kGenerateReportOnlyTarget, "-onlyTarget"},
      {kGenerateReportWithoutTarget, "-sampleWithoutTarget"},
  };
  for (const auto& [flag, option] : kFlagOptions) {
    if ((request.flags & flag) != 0) words.push_back(option);
  }
  words.push_back("-reason");
  // One argv word of its own, so spaces in the reason need no quoting.
  words.push_back(reasonText);
  if (request.signature) {
    words.push_back("-signature");
    words.push_back(*request.signature);
  }
  words.push_back("-o");
  // ReportFromChildOutput later compares the path the child prints with this very string, so it
  // must be passed unaltered.
  words.push_back(outputPath);
  return words;
}

std::vector<std::string> GenerateReportChildEnvironment(char* const* environment) {
  // The child must neither take the service's socket nor talk to the
  // service manager, nor inherit a second bootstrap setting.
  static constexpr std::string_view kDropped[] = {"ZELQ_NULL_BOOTSTRAP", "LISTEN_PID", "LISTEN_FDS",
                                                  "LISTEN_FDNAMES", "NOTIFY_SOCKET"};
  std::vector<std::string> entries;
  for (char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text = *entry;
    // An entry without "=" counts as a name in full. Whole names are compared: "LISTEN_FDS=3" is
    // dropped, while "LISTEN_FDSX=3" would stay.
    std::string_view name = text.substr(0, text.find('='));
    bool dropped = false;
    for (std::string_view drop : kDropped) dropped = dropped || name == drop;
    if (!dropped) entries.emplace_back(text);
  }
  entries.emplace_back("ZELQ_NULL_BOOTSTRAP=1");
  return entries;
}

ChildReport ReportFromChildOutput(std::string_view output, const std::string& expectedPath) {
  // A string_view need not end in a null, which the %s in the log lines below requires.
  std::string text(output);
  // The last marker counts, since earlier output could contain the same words.
  std::size_t marker = output.rfind(kChildReportMarker);
  if (marker == std::string_view::npos) {
    Log(LogLevel::kFault, "Halvork output doesn't contain output path: %s", text.c_str());
    return {ECHILD, {}};
  }
  std::size_t start = marker + kChildReportMarker.size();
  // Without the newline the line may have been cut short, and part of a path must not be taken for
  // the whole.
  std::size_t newline = output.find('\n', start);
  if (newline == std::string_view::npos) {
    Log(LogLevel::kFault, "No newline in halvork output: %s", text.c_str());
    return {ECHILD, {}};
  }
  std::string path(output.substr(start, newline - start));
  // The child's word is not enough: only the reserved path is accepted, because that is the file
  // finish answers for.
  if (path != expectedPath) {
    Log(LogLevel::kFault, "Halvork output names %s, not the file asked for (%s)", path.c_str(),
        expectedPath.c_str());
    return {ECHILD, {}};
  }
  if (!FileExists(path.c_str())) {
    Log(LogLevel::kFault, "Halvork output file doesn't exist: %s", path.c_str());
    return {ECHILD, {}};
  }
  return {0, path};
}

// With a limit of 5, "abcd" followed by "ef" becomes "bcdef", while "abcdefg" alone replaces
// everything with "cdefg". A limit of 0 keeps nothing.
void AppendKeepingTail(std::string& kept, std::string_view more, std::size_t limit) {
  if (more.size() >= limit) {
    kept.assign(more.substr(more.size() - limit));
    return;
  }
  kept.append(more);
  if (kept.size() > limit) kept.erase(0, kept.size() - limit);
}

void CollectChildOutput(pid_t pid, ScopedFd output, std::size_t keep, std::function<void(std::string)> done) {
  // After this function returns, the run lives on only through the two handlers that capture it.
  auto run = std::make_shared<ChildOutput>();
  run->pid = pid;
  run->fd = std::move(output);
  run->keep = keep;
  run->done = std::move(done);
  (void)::fcntl(run->fd.get(), F_SETFL, ::fcntl(run->fd.get(), F_GETFL) | O_NONBLOCK);
  // Being serial, the queue never runs drain() and exited() at the same time, so the kept text
  // needs no lock.
  auto queue = dispatch::Queue::createSerial("com.quennet.halvork.generate_report_child",
                                             dispatch::Qos::kUserInitiated);
  run->reader = dispatch::ReadSource::create(run->fd.get(), queue);
  run->exitSource = dispatch::ProcessExitSource::create(pid, queue);
  // The sources' handlers hold the run until exited() lets them go.
  run->reader->setEventHandler([run] { run->drain(); });
  run->exitSource->setEventHandler([run] { run->exited(); });
  // Resumed only after both handlers are set, so that no event finds a source without one.
  run->reader->resume();
  run->exitSource->resume();
}

void DoGenerateHalvork(GenerateReportRequest request) {
  std::string requesterName = ProcNameForPid(request.peer.requesterPid);
  pid_t target = request.targetPid;
  LogPid(LogLevel::kInfo, target,
         "generate halvork: requested by %s [%d], thread:%#llx duration:%.3f interval:%.6f flags:%#llx "
         "reason:%s signature:%s filename:%s callback:%d",
         requesterName.c_str(), static_cast<int>(request.peer.requesterPid),
         static_cast<unsigned long long>(request.tid), request.duration, request.interval,
         static_cast<unsigned long long>(request.flags), OrNull(request.reason), OrNull(request.signature),
         OrNull(request.filename), request.callback ? 1 : 0);
  // The log line above shows the values as requested, so a 0 there means that the default was
  // used.
  double duration = EffectiveDuration(request.duration);
  double interval = EffectiveInterval(request.interval);
  // Takes the callback out of the request; from here each way out must go through end, or the
  // client gets no answer.
  RequestEnd end{.outputPath = {}, .callback = std::move(request.callback)};
  StatusOr<std::string> crashLogs = ResolveCrashLogDirectory(kKxaCrashLogDirectory);
  if (!crashLogs.ok()) {
    LogPid(LogLevel::kFault, target, "generate halvork: crash-log directory unusable: %s",
           crashLogs.status().describe().c_str());
    end.finish(crashLogs.status().error(), nullptr);
    return;
  }
  StatusOr<std::string> reserved =
      ReserveReportFile(kKxaCrashLogDirectory, *crashLogs,
                        GenerateReportStem(request.filename, requesterName.c_str()), Timestamp());
  if (!reserved.ok()) {
    // EINVAL from the reservation has already been logged as a fault there.
    if (reserved.status().error() != EINVAL) {
      LogPid(LogLevel::kError, target, "generate halvork: unable to reserve the report file: %s",
             reserved.status().describe().c_str());
    }
    end.finish(reserved.status().error(), nullptr);
    return;
  }
  // From this point a failure on either road also removes the reserved file.
  end.outputPath = *reserved;
  std::string reasonText = GenerateReportReasonText(requesterName, request.peer.requesterPid, request.reason);
  if ((request.flags & kGenerateReportSeparateProcess) != 0) {
    RunSeparateProcess(request, reasonText, std::move(end));
  } else {
    RunInProcess(request, duration, interval, requesterName, reasonText, std::move(end));
  }
}

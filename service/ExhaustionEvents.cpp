/*
 * Turns an exhaustion event into either an immediate telemetry call or a report gathered in the
 * background. The handler collects the conditions; when there are none it hands a request, whose
 * completion makes the telemetry call, to a user-initiated queue. There the kestrom is taken and
 * the tool run, the fatal port is closed, and the results move into an ExhaustionReport that a
 * background queue writes. Until that move a Gathering owns the port, the transaction and the
 * completion, so each early exit in Gather goes through its end().
 */
#include "service/ExhaustionEvents.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "core/BoundedToolRun.h"
#include "core/CaptureKestrom.h"
#include "core/GlobalPreferences.h"
#include "core/HalvorkDirectory.h"
#include "core/Log.h"
#include "core/MonitoringConditions.h"
#include "core/RuntimeHelpers.h"
#include "core/Transaction.h"
#include "core/Utf8StreamDecoder.h"
#include "platform/calyxon/KvSpawn.h"
#include "platform/dispatch/Queue.h"
#include "platform/sys/TrustedPath.h"
#include "service/HvEventRate.h"

namespace {

using Telemetry = void (*)(pid_t, std::optional<std::string>, std::uint64_t, std::uint64_t, std::uint64_t,
                           std::uint64_t, std::uint64_t);

// What differs between the two kinds of event.
struct ExhaustionKind {
  ExhaustionResourceType type;
  const char* label;
  const char* unit;
  Telemetry telemetry;
};

// The entry points pick their row by index, 0 for descriptors and 1 for ports, so the order of the
// rows is fixed.
constexpr ExhaustionKind kKinds[] = {
    {ExhaustionResourceType::kFileDescriptors, "file descriptor exhaustion", "fds",
     HvEventRateReportFileDescriptorExhaustion},
    {ExhaustionResourceType::kPorts, "port exhaustion", "ports", HvEventRateReportPortExhaustion},
};

// The tools, by kind: how each is named and started.
struct ExhaustionTool {
  const char* name;
  const char* path;
  const char* signingIdentifier;
  std::vector<std::string> options;  // between the path and the pid
};

const ExhaustionTool& ToolFor(ExhaustionResourceType kind) {
  static const ExhaustionTool kTools[] = {
      {"lsof",
       "/usr/sbin/lsof",
       "com.quennet.lsof",
       {"-n", "-M", "-P", "-T", "-w", "+c", "0", "-s", "+fg", "+L", "-p"}},
      {"xrk", "/usr/local/bin/xrk", "com.quennet.xrk", {}},
  };
  // Any kind other than kPorts gets the lsof entry.
  return kTools[kind == ExhaustionResourceType::kPorts ? 1 : 0];
}

// One report on its way: owns the port, the transaction and the text.
struct Gathering {
  ExhaustionRequest request;
  std::unique_ptr<zelq::Transaction> transaction;

  // A port that is absent or already closed makes this a no-op, so a repeated call does no harm
  // and logs nothing.
  void closeFatalPort(bool logged) {
    if (!request.fatalPort.valid()) return;
    if (logged) LogPid(LogLevel::kInfo, request.pid, "Deallocating fatal port for exhaustion report");
    request.fatalPort.reset();
  }

  // The port goes first, so whoever waits on it is not held up by the completion; the transaction
  // goes last, so the process still counts as busy while the completion runs. Clearing the
  // completion keeps a second call from reporting twice.
  void end(std::uint64_t conditions) {
    closeFatalPort(false);
    if (request.completion) request.completion(conditions);
    request.completion = nullptr;
    transaction.reset();
  }

  void giveUp() {
    const char* tool = ToolFor(request.kind).name;
    // Asked once, so that the log line and the condition bit agree even if the process exits in
    // between.
    bool alive = ProcessExists(request.pid);
    if (alive) {
      LogPid(LogLevel::kError, request.pid,
             "Unable to gather %s for resource exhaustion report, though process is alive", tool);
    } else {
      LogPid(LogLevel::kError, request.pid,
             "Unable to gather %s for resource exhaustion report; process is no longer around", tool);
    }
    end(alive ? HvConditionToolFailedProcessAlive : HvConditionToolFailedProcessGone);
  }
};

// Null is an accepted result, not a failure of the report: it is then written without a kestrom.
// That happens when audio is active and must not be disturbed, when no config can be made, or when
// its flags are refused.
std::unique_ptr<KestromData> TakeKestrom(pid_t pid) {
  if (global_preferences.avoid_affecting_audio() && AudioIsActive()) return nullptr;
  kestrom_config* config = kestrom_config_create();
  if (config == nullptr) return nullptr;
  std::unique_ptr<KestromData> data;
  if (kestrom_config_set_flags(config, kKestromFlagsOneProcess) == 0) {
    std::set<pid_t> pids{pid};
    data = CaptureKestrom(config, &pids);
  }
  kestrom_config_dealloc(config);
  return data;
}

void Gather(const std::shared_ptr<Gathering>& gathering) {
  ExhaustionRequest& request = gathering->request;
  // The request service refuses such pids; a tool given one would list
  // every process, or none.
  if (request.pid <= 0) return gathering->giveUp();
  int statErrno = 0;
  // Checked before anything is gathered, so an unusable directory does not cost a tool run of up
  // to 60 seconds.
  Status directory = sys::EnsureTrustedDirectory(kHalvorkDirectory, &statErrno);
  if (!directory.ok()) {
    LogPid(LogLevel::kError, request.pid, "Unable to use halvork directory %s: %s", kHalvorkDirectory,
           directory.describe().c_str());
    return gathering->end(HvConditionReportNotSaved);
  }
  ExhaustionReport report;
  // Taken before the tool runs; this becomes the time in the file name, which can therefore lie
  // well before the moment of writing.
  report.gatheredAt = std::time(nullptr);
  bool portsFirst = request.kind == ExhaustionResourceType::kPorts;
  // Descriptors take the kestrom before lsof, ports after xrk. A failed xrk therefore ends the
  // request with no kestrom taken, while a failed lsof discards one.
  if (!portsFirst) report.kestrom = TakeKestrom(request.pid);
  std::optional<std::string> output = ExhaustionToolOutput(request.kind, request.pid);
  if (!output) return gathering->giveUp();
  if (portsFirst) report.kestrom = TakeKestrom(request.pid);
  gathering->closeFatalPort(true);
  // No early exit may follow this point: the completion and the transaction move into the report,
  // and end() would find neither.
  report.processName = std::move(request.processName);
  report.transaction = std::move(gathering->transaction);
  report.action = std::move(request.action);
  report.toolOutput = std::move(*output);
  report.completion = std::move(request.completion);
  report.kind = request.kind;
  report.flags = request.flags;
  report.count = request.count;
  report.limit = request.limit;
  report.pid = request.pid;
  // Shared so that the lambda, whose captures are const, can still move the report out.
  auto shared = std::make_shared<ExhaustionReport>(std::move(report));
  dispatch::Queue::Global(dispatch::Qos::kBackground)->async([shared] {
    WriteExhaustionReport(std::move(*shared));
  });
}

void HandleExhaustion(const ExhaustionKind& kind, ExhaustionEvent event) {
  bool fatal = event.fatalPort.valid();
  auto count = static_cast<unsigned long long>(event.count);
  auto flags = static_cast<unsigned long long>(event.flags);
  LogPid(LogLevel::kInfo, event.pid, "%s: %s%llu %s with flags %#llx", kind.label, fatal ? "fatal, " : "",
         count, kind.unit, flags);
  std::uint64_t coalition = CoalitionIDForPid(event.pid);
  // The name in the event wins; the executable path is looked up only when there is none.
  // Telemetry gets it uncut, while the file name uses just the last path component.
  std::optional<std::string> name = event.pname ? event.pname : CopyExecutablePathForPid(event.pid);
  OtherConditions other = 0;
  // Only these conditions decide whether a report is made; the other set is merely passed on to
  // telemetry.
  std::uint64_t conditions =
      CheckMonitoringConditions(event.pid, kind.label, kExhaustionEventIgnoreMask, other);
  if (global_preferences.has(kPrefSuppressReports)) {
    LogPid(LogLevel::kDebug, event.pid, "%s: not monitoring due to suppression cookie file", kind.label);
    // Added to the bits already found rather than replacing them, so telemetry sees every reason
    // at once.
    conditions |= HvConditionSubmissionSuppressed;
  }
  auto countValue = static_cast<std::uint64_t>(event.count);
  auto limitValue = static_cast<std::uint64_t>(event.countLimit);
  if (conditions == 0) {
    // The completion runs later on another queue, so it captures these copies and not the event,
    // whose action and port are moved into the request.
    pid_t pid = event.pid;
    Telemetry telemetry = kind.telemetry;
    GenerateExhaustionReport(ExhaustionRequest{
        .kind = kind.type,
        .pid = pid,
        .processName = name,
        .flags = event.flags,
        .action = std::move(event.action),
        .count = countValue,
        .limit = limitValue,
        .fatalPort = std::move(event.fatalPort),
        .completion =
            [=](std::uint64_t outcome) {
              telemetry(pid, name, coalition, outcome, other, countValue, limitValue);
            },
    });
    return;
  }
  LogPid(LogLevel::kDefault, event.pid, "%s: not monitoring due to conditions %#llx", kind.label,
         static_cast<unsigned long long>(conditions));
  kind.telemetry(event.pid, name, coalition, conditions, other, countValue, limitValue);
  // No request took the port over on this path, so it is closed here.
  event.fatalPort.reset();
}

}  // namespace

std::optional<std::string> ExhaustionToolOutput(ExhaustionResourceType kind, pid_t pid) {
  const ExhaustionTool& tool = ToolFor(kind);
  std::string pidText = std::to_string(pid);
  // The heading uses the short name and argv the full path: for ports and pid 42 the text starts
  // with "xrk 42" and a newline, while the child is started as /usr/local/bin/xrk with 42 as its
  // argument.
  std::string text = std::string(tool.name);
  for (const std::string& option : tool.options) text += " " + option;
  text += " " + pidText + "\n";
  std::vector<std::string> words = {tool.path};
  words.insert(words.end(), tool.options.begin(), tool.options.end());
  words.push_back(pidText);
  std::vector<char*> argv;
  // The pointers reach into the strings of words, so words must be complete before this loop and
  // stay unchanged until the spawn returns.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  int out = -1;
  int pidfd = -1;
  pid_t child = KvSpawnPlatformBinaryWithSigningIdentifier(tool.path, tool.signingIdentifier, argv.data(),
                                                           nullptr, nullptr, false, &out, false, nullptr,
                                                           false, kKvSpawnOwnProcessGroup, &pidfd);
  if (child < 0) {
    // Saved first, because logging may overwrite errno.
    int error = errno;
    LogPid(LogLevel::kError, pid, "Unable to spawn %s: %d (%s)", tool.name, error, std::strerror(error));
    return std::nullopt;
  }
  std::string raw;
  BoundedToolOutput read = ReadChildOutputUntil(child, pidfd, out, -1, raw,
                                                std::chrono::steady_clock::now() + kExhaustionToolTimeLimit);
  if (read.killed)
    LogPid(LogLevel::kError, pid, "%s did not finish in time; its output is cut short", tool.name);
  // Without this test the heading alone would pass for output. A tool that was killed after
  // writing something gets past it, and its partial text is used.
  if (read.bytes == 0) return std::nullopt;
  Utf8StreamDecoder decoder;
  decoder.decode(raw, text);
  decoder.finish(text);
  text += "\n";
  return text;
}

void GenerateExhaustionReport(ExhaustionRequest request) {
  auto gathering = std::make_shared<Gathering>();
  // Opened before the work is queued, so the process is never seen as idle between this call and
  // Gather. It also has to read the pid before the request is moved.
  gathering->transaction = CreateTransaction("Resource exhaustion for [%d]", static_cast<int>(request.pid));
  gathering->request = std::move(request);
  dispatch::Queue::Global(dispatch::Qos::kUserInitiated)->async([gathering] { Gather(gathering); });
}

void HandleFileDescriptorExhaustion(ExhaustionEvent event) {
  HandleExhaustion(kKinds[0], std::move(event));
}

void HandlePortExhaustion(ExhaustionEvent event) {
  HandleExhaustion(kKinds[1], std::move(event));
}

/*
 * Takes a run from main to its role and ends the process with the role's status. Logging and the
 * start time are set up first, then the arguments decide whether the program starts itself again
 * in a child. In that case the parent normally just passes signals on, waits and ends with the
 * child's result; an environment variable tells the child not to repeat the step. Otherwise the
 * process raises its scheduling class and becomes either the service, when the service manager
 * started it without arguments, or the command-line tool.
 */
#include "cli/Startup.h"

#include <libgen.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/ExitHandlers.h"
#include "core/Log.h"
#include "core/ProcessExit.h"
#include "core/RuntimeHelpers.h"
#include "platform/calyxon/KvBinary.h"
#include "platform/calyxon/KvSpawn.h"
#include "platform/dispatch/Queue.h"
#include "platform/sys/ProcessInfo.h"
#include "platform/sys/Scheduling.h"
#include "platform/sys/ServiceManager.h"
#include "platform/zelq/Bootstrap.h"
#include "service/Preferences.h"
#include "service/Service.h"

// Set once in HalvorkMain; the shutdown-stall mode measures its remaining time from it. A
// re-executed child takes its own start time.
double gStartTime = 0;

namespace {

constexpr const char* kNullBootstrapVariable = "ZELQ_NULL_BOOTSTRAP";
constexpr const char* kHalvorkSigningIdentifier = "com.quennet.halvork";
constexpr int kExitUnavailable = 69;
constexpr int kExitDataError = 65;
constexpr int kExitNoPermission = 77;

// The value function may be applied only to a status its matches function accepted, because the
// wait macros give meaningful results only for their own kind of status.
struct ChildOutcome {
  bool (*matches)(int status);
  int (*value)(int status);
  LogLevel level;
  const char* message;
};

bool ExitedCleanly(int status) {
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
bool ExitedWithFailure(int status) {
  return WIFEXITED(status) && WEXITSTATUS(status) != 0;
}
bool Terminated(int status) {
  return WIFSIGNALED(status);
}
bool Stopped(int status) {
  return WIFSTOPPED(status);
}
int ExitCode(int status) {
  return WEXITSTATUS(status);
}
int TermSignal(int status) {
  return WTERMSIG(status);
}
int StopSignal(int status) {
  return WSTOPSIG(status);
}

// How the parent ends for each way the child can end.
constexpr ChildOutcome kChildOutcomes[] = {
    {ExitedCleanly, ExitCode, LogLevel::kDebug, "child halvork exited normally"},
    {ExitedWithFailure, ExitCode, LogLevel::kInfo, "child halvork exited abnormally: %d"},
    {Terminated, TermSignal, LogLevel::kError, "child halvork exited due to signal %d"},
    {Stopped, StopSignal, LogLevel::kError, "child halvork stopped due to signal %d"},
};

// The four tests exclude one another, so the order of the rows does not affect the result. Null
// means that none of them fits.
const ChildOutcome* OutcomeFor(int status) {
  for (const ChildOutcome& outcome : kChildOutcomes) {
    if (outcome.matches(status)) return &outcome;
  }
  return nullptr;
}

// Waits for the re-executed child and ends with its outcome.
[[noreturn]] void WaitForChildAndExit(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    // A signal handled by the parent can interrupt the wait without the child having ended, so the
    // wait starts again.
    if (errno == EINTR) continue;
    Log(LogLevel::kError, "Unable to wait for child halvork [%d]: %d (%s)", static_cast<int>(child), errno,
        std::strerror(errno));
    ExitProcess(kExitUnavailable);
  }
  const ChildOutcome* outcome = OutcomeFor(status);
  if (outcome == nullptr) ExitProcess(kExitUnavailable);
  // The value is passed even to the clean-exit message, which has no placeholder and ignores it.
  Log(outcome->level, outcome->message, outcome->value(status));
  ExitProcess(ExitStatusForChild(status));
}

// Re-executes this program in a child without service connections. Returns
// only when the child could not be started; the process then goes on itself.
void Respawn(char** argv) {
  ::setenv(kNullBootstrapVariable, "1", 1);
  // The variable is set before the spawn because the child receives this environment; there it
  // makes WantsRespawn answer false, although the child gets the same arguments, and so prevents
  // an endless chain of children.
  Log(LogLevel::kDefault, "Re-spawning to avoid IPC");
  std::optional<std::string> path = sys::ProcessExecutablePath(-1);
  if (!path) {
    Log(LogLevel::kError, "Unable to get executable path");
    ExitProcess(kExitDataError);
  }
  // Blocked before the child exists, so a signal that arrives meanwhile waits
  // for its source instead of ending the parent.
  BlockTerminationSignals();
  pid_t child = KvSpawnPlatformBinaryWithSigningIdentifier(
      path->c_str(), kHalvorkSigningIdentifier, argv, environ, nullptr, true, nullptr, true, nullptr, true);
  // Kept at once, since the pidfd call may overwrite the reason for a failed spawn. If the child
  // did start, the reason is taken from the pidfd call instead.
  int spawnErrno = errno;
  // A pidfd keeps referring to this very child, so a forwarded signal cannot reach an unrelated
  // process that later receives the same number.
  int pidfd = child > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, child, 0)) : -1;
  if (child <= 0 || pidfd < 0) {
    if (child > 0) spawnErrno = errno;
    RestoreTerminationSignals();
    Log(LogLevel::kError, "Unable to re-spawn, continuing best-effort: %d (%s)", spawnErrno,
        std::strerror(spawnErrno));
    zelq::ClearBootstrapPort();
    // The child is already running even though no pidfd could be had, so the parent waits for it;
    // going on as well would do the same work twice.
    if (child > 0) WaitForChildAndExit(child);
    return;
  }
  RegisterExitHandlers(ForwardSignalToChild(pidfd));
  Log(LogLevel::kDebug, "Spawned [%d], waiting for it to exit...", static_cast<int>(child));
  WaitForChildAndExit(child);
}

// A failure is printed but does not stop the run, which goes on at its ordinary priority.
void RaiseQualityOfService() {
  Status status = sys::RaiseProcessQualityOfService();
  if (!status.ok()) {
    std::fprintf(stderr, "task_policy_set(... TASK_OVERRIDE_QOS_POLICY ...): %s\n",
                 status.describe().c_str());
  }
}

[[noreturn]] void RunServiceRole(char** argv) {
  gLogToSystemLog = 1;
  gLogToStderr = 0;
  if (::geteuid() != 0) {
    // basename may modify its argument, so it works on a copy instead of on argv.
    std::string program = argv[0] != nullptr ? argv[0] : "halvork";
    Log(LogLevel::kError, "%s must be run as root", ::basename(program.data()));
    ExitProcess(kExitNoPermission);
  }
  initialize_global_preferences_for_automated_reporting();
  // Registered before the ports are started, so a termination signal that arrives during or after
  // that step finds its handler in place.
  RegisterExitHandlers(ExitOnSignal);
  startup_ports();
  dispatch::MainLoop();
}

}  // namespace

// Matches whole words: "-DEBUG" equals "-debug", but "-debugger" does not. A null word matches
// nothing.
bool IsOptionWord(const char* word, const char* option) {
  return word != nullptr && ::strcasecmp(word, option) == 0;
}

// Each "-debug" lowers the level by one and stops at 0: level 3 with two of them gives 1, level 1
// with two gives 0. The scan ignores position, so the word also counts where it is the argument of
// another option.
std::int32_t ThresholdAfterDebugScan(int argc, char** argv, std::int32_t level) {
  for (int i = 0; i < argc; ++i) {
    if (IsOptionWord(argv[i], "-debug") && level >= 1) --level;
  }
  return level;
}

bool WantsRespawn(int argc, char** argv, const char* nullBootstrapValue) {
  // Exactly "1" suppresses the re-execution; an unset variable or another value lets the arguments
  // decide.
  if (nullBootstrapValue != nullptr && std::strcmp(nullBootstrapValue, "1") == 0) return false;
  for (int i = 0; i < argc; ++i) {
    if (IsOptionWord(argv[i], "-noIPC") || IsOptionWord(argv[i], "-nobootstrap")) return true;
  }
  return false;
}

// A child that exits with 3 gives 3. One ended by signal 9 gives 69, because it has no exit code
// of its own.
int ExitStatusForChild(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  return kExitUnavailable;
}

void HalvorkMain(int argc, char** argv, CommandLineRole commandLineRole) {
  gLogToSystemLog = 0;
  gLogToStderr = 1;
  gStartTime = CurrentAbsoluteTime();
  // SIGUSR1 stands in for the status-request signal; its default action would
  // end the process, so it is ignored until a mode takes it.
  ::signal(SIGUSR1, SIG_IGN);
  // Comes before the re-execution check so that the debug messages of that step already follow the
  // lowered threshold.
  gLogLevel = ThresholdAfterDebugScan(argc, argv, gLogLevel);
  if (WantsRespawn(argc, argv, std::getenv(kNullBootstrapVariable))) Respawn(argv);
  RaiseQualityOfService();
  KvBinary::enableImmediateCleanupOfBvSymbolOwners();
  bool managed = sys::StartedByServiceManager();
  // Both conditions are needed: a managed start with arguments still goes to the command-line
  // role.
  if (argc == 1 && managed) RunServiceRole(argv);
  gLogToSystemLog = 0;
  gLogToStderr = 1;
  ExitProcess(commandLineRole(argc, argv));
}

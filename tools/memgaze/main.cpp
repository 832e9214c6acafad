// memgaze --addresses=REGEX PID: where the symbols and mappings whose names
// match lie in a process, for the report of a stalled shutdown. Started with
// an empty environment; it reads /proc/PID/maps and the mapped regular files,
// never the process's memory, and never attaches to it or stops it.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "tools/memgaze/Report.h"
#include "tools/toolkit/Command.h"
#include "tools/toolkit/TargetProcess.h"

namespace {

constexpr std::string_view kAddressesOption = "--addresses=";
constexpr const char kUsageLine[] = "usage: memgaze --addresses=REGEX PID\n";
constexpr const char kHelp[] =
    "Prints the mappings of process PID whose paths match REGEX and the symbols of its mapped ELF\n"
    "files whose names match it, each with its address in the process, size and file. REGEX is a\n"
    "POSIX extended regular expression (as grep -E), matched anywhere in a name. Only regular\n"
    "files are read. Exit 0 when printed (also when the process exits meanwhile: \"process PID\n"
    "exited\"), 1 when the process cannot be read, 64 on bad usage, 74 when the output cannot be\n"
    "written.\n";

// The process's root directory, in which the paths of its maps are its own;
// the caller's when it cannot be opened (the maps were readable, so that is
// a process whose root is gone, such as one in its exit).
ScopedFd RootOf(const toolkit::TargetProcess& process) {
  ScopedFd root(::openat(process.dirFd(), "root", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) root.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  return root;
}

int Run(const memgaze::Pattern& pattern, pid_t pid) {
  auto process = toolkit::TargetProcess::create(pid);
  if (!process) return toolkit::TargetUnreadable("memgaze", pid, process.status());

  memgaze::ReportInput input;
  input.pid = pid;
  input.pattern = &pattern;
  if (auto stat = process->stat()) input.command = stat->comm;
  auto mapsText = process->read("maps");
  if (!mapsText && !process->vanished(mapsText.status())) {
    return toolkit::TargetUnreadable("memgaze", pid, mapsText.status());
  }
  if (mapsText) {
    auto maps = kestrom::ParseMaps(*mapsText);
    if (!maps) {
      return toolkit::TargetUnreadable(
          "memgaze", pid, Status::Error("parse", "/proc/" + std::to_string(pid) + "/maps", EPROTO));
    }
    input.maps = std::move(*maps);
    ScopedFd root = RootOf(*process);
    input.symbols = memgaze::FindSymbols(*mapsText, input.maps, root.get(), pattern);
  }
  // A zombie shows no mappings: it has exited as much as a reaped process.
  input.exited = !mapsText || (input.maps.empty() && process->exited());
  return toolkit::WriteReport(memgaze::RenderReport(input));
}

}  // namespace

int main(int argc, char** argv) {
  if (toolkit::PrintedHelp(argc, argv, kUsageLine, kHelp)) return toolkit::kExitOk;
  std::string_view option = argc == 3 ? argv[1] : "";
  auto pid = argc == 3 ? toolkit::ParsePid(argv[2]) : std::nullopt;
  if (!option.starts_with(kAddressesOption) || !pid) return toolkit::UsageError(kUsageLine);
  auto pattern = memgaze::Pattern::create(std::string(option.substr(kAddressesOption.size())));
  if (!pattern) {
    std::fprintf(stderr, "memgaze: %s\n", pattern.status().describe().c_str());
    return toolkit::UsageError(kUsageLine);
  }
  return Run(*pattern, *pid);
}

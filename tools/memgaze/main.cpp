// memgaze --addresses=REGEX PID: where the symbols and mappings whose names
// match lie in a process, for the report of a stalled shutdown. Started with
// an empty environment; it reads /proc/PID/maps and the mapped regular files,
// never the process's memory, and never attaches to it or stops it.
#include <cerrno>
#include <cstdio>
#include <string_view>

#include "tools/memgaze/Report.h"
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

int Fail(const char* format, const std::string& text, int code) {
  std::fprintf(stderr, format, text.c_str());
  return code;
}

int Run(const memgaze::Pattern& pattern, pid_t pid) {
  auto process = toolkit::TargetProcess::create(pid);
  if (!process && process.status().error() == ENOENT) {
    return Fail("memgaze: no process %s\n", std::to_string(pid), toolkit::kExitTargetUnreadable);
  }
  if (!process) return Fail("memgaze: %s\n", process.status().describe(), toolkit::kExitTargetUnreadable);

  memgaze::ReportInput input;
  input.pid = pid;
  input.pattern = &pattern;
  if (auto stat = process->stat()) input.command = stat->comm;
  auto mapsText = process->read("maps");
  if (!mapsText && !process->vanished(mapsText.status())) {
    return Fail("memgaze: %s\n", mapsText.status().describe(), toolkit::kExitTargetUnreadable);
  }
  if (mapsText) {
    auto maps = kestrom::ParseMaps(*mapsText);
    if (!maps)
      return Fail("memgaze: unreadable maps of process %s\n", std::to_string(pid),
                  toolkit::kExitTargetUnreadable);
    input.maps = std::move(*maps);
    input.symbols = memgaze::FindSymbols(*mapsText, input.maps, pattern);
  }
  // A zombie shows no mappings: it has exited as much as a reaped process.
  input.exited = !mapsText || (input.maps.empty() && process->exited());
  std::string report = memgaze::RenderReport(input);
  std::fwrite(report.data(), 1, report.size(), stdout);
  return std::fflush(stdout) == 0 ? toolkit::kExitOk : toolkit::kExitOutput;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    std::fputs(kUsageLine, stdout);
    std::fputs(kHelp, stdout);
    return toolkit::kExitOk;
  }
  std::string_view option = argc == 3 ? argv[1] : "";
  auto pid = argc == 3 ? toolkit::ParsePid(argv[2]) : std::nullopt;
  if (!option.starts_with(kAddressesOption) || !pid) {
    std::fputs(kUsageLine, stderr);
    return toolkit::kExitUsage;
  }
  auto pattern = memgaze::Pattern::create(std::string(option.substr(kAddressesOption.size())));
  if (!pattern) {
    std::fprintf(stderr, "memgaze: %s\n", pattern.status().describe().c_str());
    std::fputs(kUsageLine, stderr);
    return toolkit::kExitUsage;
  }
  return Run(*pattern, *pid);
}

// xrk PID: the IPC endpoints a process holds, for the reports of a stalled
// shutdown and of port exhaustion. Started with an empty environment; it
// reads only /proc and the kernel's socket list, never what a descriptor
// refers to, so it ends even when the target exits or hangs meanwhile.
#include "tools/toolkit/Command.h"
#include "tools/toolkit/TargetProcess.h"
#include "tools/xrk/Report.h"

namespace {

constexpr const char kUsageLine[] = "usage: xrk PID\n";
constexpr const char kHelp[] =
    "Prints the Unix sockets (paths and peers), TCP and UDP sockets (addresses and states), pipes,\n"
    "FIFOs, eventfd, signalfd, timerfd, pidfd, epoll and inotify descriptors of process PID by\n"
    "descriptor, with totals per kind and the open descriptors against the process's limits. Exit 0 when "
    "printed (also when the process\n"
    "exits meanwhile: \"process PID exited\"), 1 when the process cannot be read, 64 on bad usage,\n"
    "74 when the output cannot be written.\n";

bool HasSockets(const xrk::EndpointScan& scan) {
  for (const xrk::Endpoint& endpoint : scan.endpoints) {
    if (endpoint.target.kind == xrk::FdKind::kSocket) return true;
  }
  return false;
}

int Run(pid_t pid) {
  auto process = toolkit::TargetProcess::create(pid);
  if (!process) return toolkit::TargetUnreadable("xrk", pid, process.status());
  xrk::ReportInput input;
  input.pid = pid;
  if (auto stat = process->stat()) input.command = stat->comm;
  auto scan = xrk::ScanEndpoints(*process);
  if (!scan && !process->vanished(scan.status())) return toolkit::TargetUnreadable("xrk", pid, scan.status());
  if (scan) {
    input.scan = std::move(*scan);
  } else {
    input.scan.exited = true;
  }
  if (auto limits = process->read("limits", 1u << 16)) input.limit = xrk::ParseDescriptorLimit(*limits);
  if (HasSockets(input.scan)) {
    auto sockets = xrk::ListUnixSockets();
    if (sockets) {
      input.unixSockets = std::move(*sockets);
    } else {
      input.notes.push_back("no Unix socket list: " + sockets.status().describe());
    }
    input.inetSockets = xrk::ReadInetSockets(*process);
  }
  input.holders = xrk::FindHolders(xrk::LinksToLookUp(input.scan, input.unixSockets));
  return toolkit::WriteReport(xrk::RenderReport(input));
}

}  // namespace

int main(int argc, char** argv) {
  if (toolkit::PrintedHelp(argc, argv, kUsageLine, kHelp)) return toolkit::kExitOk;
  auto pid = argc == 2 ? toolkit::ParsePid(argv[1]) : std::nullopt;
  if (!pid) return toolkit::UsageError(kUsageLine);
  return Run(*pid);
}

// The modes that are not part of this build yet. Each says so and ends the
// run as unavailable, so no run reports success for work it did not do.
#include "cli/Modes.h"
#include "cli/Options.h"
#include "core/Log.h"

namespace {

int _NotAvailable(const char* what) {
  Log(LogLevel::kError, "%s is not available in this build", what);
  CommandLineExit(kExitUnavailable);
}

}  // namespace

int RunSaveMicrokestroms(CommandLineSettings&, KvSamplePrintOptions&) {
  return _NotAvailable("Saving microkestroms");
}

int RunMicrokestromReport(CommandLineSettings&, KvSamplePrintOptions&) {
  return _NotAvailable("Reporting microkestroms");
}

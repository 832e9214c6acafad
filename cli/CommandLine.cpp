/*
 * Fills one settings record and one shared print-options object from argv, then hands both to the
 * single mode that validation picks. Parsing must finish first, because validation reads what it
 * stored.
 */
#include "cli/CommandLine.h"

#include "cli/CommandLineSettings.h"
#include "cli/Modes.h"
#include "cli/Options.h"
#include "cli/Validation.h"

int RunCommandLine(int argc, char** argv, std::shared_ptr<KvSamplePrintOptions> printOptions) {
  if (!printOptions) printOptions = KvSamplePrintOptions::create();
  CommandLineSettings settings;
  ParseCommandLine(argc, argv, settings, *printOptions);
  CommandLineMode mode = ValidateAndSelectMode(settings, *printOptions, argc > 0 ? argv[0] : nullptr);
  switch (mode) {
    case CommandLineMode::kSaveMicrokestroms:
      return RunSaveMicrokestroms(settings, *printOptions);
    case CommandLineMode::kMicrokestromReport:
      return RunMicrokestromReport(settings, *printOptions);
    case CommandLineMode::kInputFileReport:
      return RunInputFileReport(settings, *printOptions);
    case CommandLineMode::kLiveSampling:
      return RunLiveSampling(settings, *printOptions);
  }
  // Reached only if the mode matches no case above; the switch has no default.
  return kExitUnavailable;
}

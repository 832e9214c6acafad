/*
 * Gives each command-line mode a short readable name; a value that matches no case falls past the
 * switch and reads "unknown".
 */
#include "cli/Modes.h"

const char* CommandLineModeName(CommandLineMode mode) {
  switch (mode) {
    case CommandLineMode::kSaveMicrokestroms:
      return "save microkestroms";
    case CommandLineMode::kMicrokestromReport:
      return "microkestrom report";
    case CommandLineMode::kInputFileReport:
      return "input file report";
    case CommandLineMode::kLiveSampling:
      return "live sampling";
  }
  return "unknown";
}

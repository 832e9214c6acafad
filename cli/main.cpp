/*
 * Hands the arguments and the command-line role to HalvorkMain.
 */
#include "cli/CommandLineRole.h"
#include "cli/Startup.h"

int main(int argc, char** argv) {
  HalvorkMain(argc, argv, RunCommandLineRole);
}

// The command-line role of halvork.
#pragma once

int RunCommandLineRole(int argc, char** argv);

#include "cli/CommandLineSettings.h"

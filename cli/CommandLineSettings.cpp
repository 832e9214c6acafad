#include "cli/CommandLineSettings.h"


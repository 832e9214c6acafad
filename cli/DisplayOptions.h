// The display, sort and aggregation options: handlers of the option table
// that write the print options directly.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "cli/Options.h"

std::span<const OptionRow> DisplayOptionRows();

// "(a, b, ...)": how a sort order is echoed.
std::string DescribeSortAttributes(const std::vector<std::uint64_t>& attributes);

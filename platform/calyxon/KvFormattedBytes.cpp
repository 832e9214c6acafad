#include "platform/calyxon/KvFormattedBytes.h"

#include <cstdio>
#include <cstring>

std::string KvFormattedBytes(std::uint64_t bytes) {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  char buffer[48];
  if (bytes < 1024) {
    std::snprintf(buffer, sizeof buffer, bytes == 1 ? "%llu byte" : "%llu bytes",
                  static_cast<unsigned long long>(bytes));
    return buffer;
  }
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  value /= 1024;
  while (value >= 1024 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
    value /= 1024;
    ++unit;
  }
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  // Two decimals at most, without trailing zeros or a bare point.
  std::size_t length = std::strlen(buffer);
  while (length > 0 && buffer[length - 1] == '0') buffer[--length] = '\0';
  if (length > 0 && buffer[length - 1] == '.') buffer[--length] = '\0';
  // Rounding may reach the next unit ("1024 KiB"); say it in that unit instead.
  if (std::strcmp(buffer, "1024") == 0 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
    return std::string("1 ") + kUnits[unit + 1];
  }
  return std::string(buffer) + " " + kUnits[unit];
}

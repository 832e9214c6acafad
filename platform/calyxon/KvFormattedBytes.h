// Byte counts in reports: binary units, at most two decimals, no trailing
// zeros ("512 bytes", "1.5 KiB", "10 MiB", "3.25 GiB").
#pragma once

#include <cstdint>
#include <string>

std::string KvFormattedBytes(std::uint64_t bytes);

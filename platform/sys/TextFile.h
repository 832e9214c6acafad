// Reading small system files (/proc, /sys) whole.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace sys {

// The contents of a file, at most maxBytes of them; nothing when it cannot be
// opened or read (a process gone, no permission). Opens without blocking, so
// a FIFO put in a file's place cannot hang the caller.
std::optional<std::string> ReadTextFile(const std::string& path, std::size_t maxBytes = 1u << 20);

}  // namespace sys

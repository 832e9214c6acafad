// JSON values for the files the platform stand-ins write for collectors.
// Text comes from processes and bundles, so it may hold anything; what is
// written is always valid JSON a collector can read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sys {

// The length of the well-formed UTF-8 sequence that starts at text[at]; 0
// when none does (a stray or truncated byte, an overlong form, a surrogate,
// a code point beyond U+10FFFF).
std::size_t Utf8SequenceLength(std::string_view text, std::size_t at);

// Appends text as one JSON string: quotes, backslashes and control bytes
// escaped, each byte that starts no well-formed UTF-8 sequence written as
// U+FFFD.
void AppendJsonString(std::string& out, std::string_view text);

// Appends an unsigned number exactly, all 64 bits of it.
void AppendJsonNumber(std::string& out, std::uint64_t value);
// Appends a double in its shortest form that reads back the same, always
// with a fraction or an exponent so a reader keeps it a double ("10.0");
// null when it is not finite, which JSON cannot spell.
void AppendJsonNumber(std::string& out, double value);

}  // namespace sys

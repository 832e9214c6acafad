// Base64 (RFC 4648, standard alphabet, padded) for binary data that must
// travel inside text, such as the binary format inside a JSON report.
//
// The decoder takes text from outside: it accepts only the canonical form
// (no white space, padding to a multiple of four, unused bits zero), so each
// byte string has exactly one accepted spelling and nothing else slips by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sys/Status.h"

// The length of the text that n bytes encode to.
constexpr std::size_t KvBase64EncodedSize(std::size_t n) {
  return (n + 2) / 3 * 4;
}

std::string KvBase64Encode(std::span<const std::uint8_t> bytes);

// Replaces out with the decoded bytes. Fails (EBADMSG, the subject naming the
// offset of the first character at fault) for anything but the canonical
// form; out is then empty.
Status KvBase64Decode(std::string_view text, std::vector<std::uint8_t>& out);

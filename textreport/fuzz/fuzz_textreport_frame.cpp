// Differential target: every line on which the frame-line or image-line
// recogniser gives an answer must get the same answer, group by group, from
// the engine with that pattern. An input whose first byte is odd is one line as it
// stands (cut at its first newline); an even first byte makes the rest a
// list of pieces of frame lines, one byte each, so that most inputs come
// close to what the printer writes and reach the recogniser's later choices.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "textreport/fuzz/FrameLineDifferential.h"

namespace {

const char* const kPieces[] = {" ",
                               "  ",
                               "*",
                               "12",
                               "0",
                               "???",
                               " + ",
                               "+",
                               "main",
                               "a b",
                               " (",
                               "(",
                               ")",
                               ":",
                               ",",
                               ".",
                               "40",
                               " in ",
                               "in",
                               "IN",
                               " [",
                               "[0x",
                               "]",
                               "3f0",
                               "AbC",
                               "x",
                               "<",
                               ">",
                               "-",
                               " - ",
                               "tool",
                               "<0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9>",
                               "0A1B2C3D4E5F60718293A4B5C6D7E8F9",
                               "(running)",
                               " 3-14",
                               "\t",
                               "\xc3\xbc",
                               "file.c:18,10 in ",
                               "libc.so.6 + 4660)",
                               " [0x7f2000001234]",
                               "  12  ",
                               "0x7f20",
                               "a.b.c",
                               "a.b",
                               "_"};
constexpr std::size_t kPieceCount = sizeof kPieces / sizeof kPieces[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string assembled;
  std::string_view line;
  if (data[0] & 1) {
    line = std::string_view(reinterpret_cast<const char*>(data + 1), size - 1);
    line = line.substr(0, line.find('\n'));
  } else {
    for (std::size_t i = 1; i < size; ++i) assembled += kPieces[data[i] % kPieceCount];
    line = assembled;
  }
  std::string difference = textreport::FrameLineDifference(line);
  if (difference.empty()) difference = textreport::ImageLineDifference(line);
  if (!difference.empty()) {
    std::fprintf(stderr, "recogniser and engine differ on \"%.*s\": %s\n", static_cast<int>(line.size()),
                 line.data(), difference.c_str());
    std::abort();
  }
  return 0;
}

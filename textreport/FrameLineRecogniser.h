// Linear-time readings of the full frame-line and image-line patterns for
// the lines the sample printer writes, so that the common case costs no trip
// through the regular-expression engine.
//
// It gives an answer only where it can show that the engine gives the same:
// the line is printable ASCII (so white space is the blank alone and case
// folding is plain), and at every choice of the pattern the alternatives the
// engine would try first fail on the very next characters. Wherever a later
// part fails, the engine would go back and try other ways, so the recogniser
// gives up instead and the caller asks the engine.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "textreport/LineGrammar.h"

namespace textreport {

enum class Recognised : std::uint8_t {
  kMatch,    // the line matches; ranges hold every group (start -1: absent)
  kNoMatch,  // the line cannot match
  kUnsure,   // ask the engine
};

using GroupRanges = std::array<std::pair<int32_t, int32_t>, static_cast<int>(Group::kGroupCount)>;

// Reads a line against the full frame-line pattern, in time linear in the
// line's length. Its answer stands for lines of any length: on a long line
// (a generated symbol, a long template name) the engine would stop at its
// work bound and read a valid frame line as no frame line at all.
Recognised RecogniseFullFrameLine(std::string_view line, GroupRanges& ranges);

// The same for the full image-line pattern, on the lines the printer writes
// for an image with a start address, a one-word name and no version:
// "  0x7f00 -     0x7fff  libc.so.6  <UUID>  /path". Never kNoMatch: a line
// of any other shape is left to the engine.
Recognised RecogniseFullImageLine(std::string_view line, GroupRanges& ranges);

}  // namespace textreport

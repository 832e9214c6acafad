// A recogniser's answer for one line against the engine's, group by group.
// Shared by the differential fuzz target and the table test.
#pragma once

#include <string>
#include <string_view>

#include "textreport/FrameLineRecogniser.h"
#include "textreport/LineGrammar.h"

namespace textreport {

// Empty when the recogniser or the engine gives up, or when they agree on whether
// the line matches the pattern and on every group's range; otherwise what differs.
inline std::string LineDifference(PatternKind kind, Recognised (*recognise)(std::string_view, GroupRanges&),
                                  std::string_view line, Recognised* answer = nullptr) {
  static const ReportPatterns patterns(false);
  static LineMatcher engine(patterns);
  engine.setUseRecogniser(false);
  GroupRanges ranges;
  Recognised recognised = recognise(line, ranges);
  if (answer != nullptr) *answer = recognised;
  if (recognised == Recognised::kUnsure) return {};
  bool matched = engine.setLine(line) && engine.matches(kind);
  // An engine stopped at its work bound has no answer to compare with.
  if (engine.hitBound()) return {};
  if (matched != (recognised == Recognised::kMatch)) {
    return std::string("engine ") + (matched ? "matches" : "does not match") +
           (engine.hitBound() ? " (work bound)" : "");
  }
  if (!matched) return {};
  std::string difference;
  for (int g = 0; g < static_cast<int>(Group::kGroupCount); ++g) {
    auto [start, end] = ranges[g];
    bool has = start >= 0;
    std::string text =
        has ? std::string(line.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)))
            : std::string();
    if (has != engine.has(Group(g)) || text != engine.text(Group(g))) {
      difference += "group " + std::to_string(g) + ": recogniser " + (has ? "'" + text + "'" : "absent") +
                    ", engine " + (engine.has(Group(g)) ? "'" + engine.text(Group(g)) + "'" : "absent") +
                    "; ";
    }
  }
  return difference;
}

inline std::string FrameLineDifference(std::string_view line, Recognised* answer = nullptr) {
  return LineDifference(PatternKind::kFrame, RecogniseFullFrameLine, line, answer);
}

inline std::string ImageLineDifference(std::string_view line, Recognised* answer = nullptr) {
  return LineDifference(PatternKind::kLoadInfo, RecogniseFullImageLine, line, answer);
}

}  // namespace textreport

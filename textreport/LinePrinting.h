// Writing the reprinted report: call-tree lines in the tree's column layout,
// binary image lists from their records, merged trees of tree mode, and the
// two filters (the sample index range and the count threshold).
//
// Lines go straight to the stream; the stream's errors are looked at once,
// by the parser, after its final flush.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "textreport/HvLoadInfo.h"
#include "textreport/HvTreeNode.h"

namespace textreport {

struct TreeLayout {
  int initialIndent = 2;
  int incrementalIndent = 2;
  // The indentation width of a line at depth steps below the tree's top.
  std::int64_t indentWidth(std::int64_t steps) const {
    return static_cast<std::int64_t>(initialIndent) + static_cast<std::int64_t>(incrementalIndent) * steps;
  }
};

// Frames that printed several bodies (inlined functions) shift the lines
// below them; each entry says by how many steps, for lines deeper than level.
class ExtraIndentStack {
 public:
  // Drops the entries at or below the depth; the extra in force there.
  std::int64_t popTo(std::int64_t depth);
  void push(std::int64_t level, std::int64_t extra) { entries_.push_back({level, extra}); }
  void clear() { entries_.clear(); }

 private:
  struct Entry {
    std::int64_t level;
    std::int64_t extra;
  };
  std::vector<Entry> entries_;
};

inline constexpr std::uint64_t kNoAddress = ~std::uint64_t{0};

// A count column always leaves at least one blank after its count, even when
// the count is wider than the column.
void PrintFrameLine(FILE* stream, std::int64_t indentWidth, bool isKernel, std::int64_t count, int countWidth,
                    const std::string& body, std::uint64_t address,
                    const std::optional<std::string>& stateInfo, std::int64_t startIndex,
                    std::int64_t endIndex);
void PrintNonFrameLine(FILE* stream, std::int64_t indentWidth, bool isKernel, std::int64_t count,
                       int countWidth, const std::optional<std::string>& angleBracketContents,
                       const std::optional<std::string>& stateInfo, std::int64_t startIndex,
                       std::int64_t endIndex);

void PrintLoadInfoLine(FILE* stream, const HvLoadInfo& loadInfo, int nameAndVersionWidth,
                       int segmentNameWidth);
// The whole list, its columns as wide as its widest entries.
void PrintLoadInfoList(FILE* stream, const LoadInfoList& loadInfos);

// Prints one merged tree depth first, heaviest first, and leaves it sorted.
// Nodes below the threshold are left out with their subtrees.
void PrintMergedCallTree(FILE* stream, HvTreeNode::Children& roots, const TreeLayout& layout, int threshold,
                         ExtraIndentStack& extraIndents);

// The ceiling of the decimal logarithm of the count, plus 2.
int CountColumnWidthForCount(std::int64_t count);

// A timeline line's count and range limited to the asked index range (0: no
// bound on that side). drop: nothing of the line is left; pastEnd: it was
// dropped because it starts after the range.
struct ClippedRange {
  std::int64_t count;
  std::int64_t startIndex;
  std::int64_t endIndex;
  bool drop;
  bool pastEnd;
};
ClippedRange ClipToSampleIndexRange(std::int64_t count, std::int64_t startIndex, std::int64_t endIndex,
                                    std::int64_t rangeStart, std::int64_t rangeEnd);

}  // namespace textreport

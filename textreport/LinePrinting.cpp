/*
 * Writes call-tree lines and image lists as aligned text. Each line is put together in one static
 * buffer and sent out by a single fwrite, which also empties the buffer, so printing must stay on
 * one thread at a time. The image list is measured in a first pass and printed in a second. The
 * merged tree is walked depth first with siblings in descending count order, while an
 * ExtraIndentStack shifts whatever lies below a node that printed several lines.
 * ClipToSampleIndexRange is separate arithmetic that trims a count to a range of samples.
 */
#include "textreport/LinePrinting.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>

#include "core/Assert.h"

namespace textreport {
namespace {

// Call-tree lines are put together in one buffer and written at once.
class LineBuffer {
 public:
  void blanks(std::int64_t n) {
    // Callers pass differences that may be negative; without the test the cast to size_t would ask
    // for an enormous string.
    if (n > 0) text_.append(static_cast<std::size_t>(n), ' ');
  }
  // "%*s" with the kernel mark: the mark stands in the last column.
  void indent(std::int64_t width, bool isKernel) {
    if (isKernel) {
      // The mark takes one of the width's columns, so at width 6 it follows five blanks and the
      // count starts in the same column as on an unmarked line.
      blanks(width - 1);
      text_ += '*';
    } else {
      blanks(width);
    }
  }
  int decimal(std::int64_t value) {
    // A 64-bit value needs at most 20 characters with its sign, so to_chars cannot run out of
    // room.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    text_.append(digits, end);
    return static_cast<int>(end - digits);
  }
  void hex(std::uint64_t value) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
    text_.append(digits, end);
  }
  // "%*s" of "0x" and the value in hexadecimal, the kernel mark before it:
  // image lines, one per image of every process section.
  void address(bool isKernel, std::uint64_t value, std::int64_t width) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
    // The prefix and the mark count towards the width: a kernel address of 0x1000 in 22 columns
    // gets 22 - 4 - 2 - 1 = 15 blanks. A longer value is printed whole and pushes the line to the
    // right.
    blanks(width - (end - digits) - 2 - (isKernel ? 1 : 0));
    if (isKernel) text_ += '*';
    text_ += "0x";
    text_.append(digits, end);
  }
  void count(std::int64_t value, int countWidth) {
    int digits = decimal(value);
    // At least one blank follows even when the number fills its column, otherwise the count would
    // run into the text after it.
    blanks(std::max<std::int64_t>(countWidth - digits, 1));
  }
  void range(std::int64_t startIndex, std::int64_t endIndex) {
    // Index 0 means "no range". Otherwise 5 to 5 prints " 5" and 5 to 9 prints " 5-9", the forms
    // the full line patterns read back.
    if (startIndex == 0) return;
    text_ += ' ';
    decimal(startIndex);
    if (endIndex != startIndex) {
      text_ += '-';
      decimal(endIndex);
    }
  }
  void state(const std::optional<std::string>& stateInfo) {
    if (!stateInfo) return;
    text_ += " (";
    text_ += *stateInfo;
    text_ += ')';
  }
  std::string& text() { return text_; }
  void writeLine(FILE* stream) {
    text_ += '\n';
    std::fwrite(text_.data(), 1, text_.size(), stream);
    // Clearing leaves the buffer empty for the next line. A print function that returned without
    // calling writeLine would leave its text at the front of whatever is printed next.
    text_.clear();
  }

 private:
  std::string text_;
};

LineBuffer& Line() {
  static LineBuffer buffer;
  return buffer;
}

std::string IdentifierText(const HvLoadInfo& loadInfo) {
  // An empty identifier or name is treated like a missing one, so the column is never blank.
  if (auto id = loadInfo.bundleId(); id && !id->empty()) return *id;
  if (auto name = loadInfo.name(); name && !name->empty()) return *name;
  return "???";
}

}  // namespace

// Removes the entries of finished siblings and their subtrees. What is left on top belongs to the
// nearest ancestor with extra lines, and its value already includes those of the ancestors above
// it.
std::int64_t ExtraIndentStack::popTo(std::int64_t depth) {
  while (!entries_.empty() && entries_.back().level >= depth) entries_.pop_back();
  return entries_.empty() ? 0 : entries_.back().extra;
}

void PrintFrameLine(FILE* stream, std::int64_t indentWidth, bool isKernel, std::int64_t count, int countWidth,
                    const std::string& body, std::uint64_t address,
                    const std::optional<std::string>& stateInfo, std::int64_t startIndex,
                    std::int64_t endIndex) {
  LineBuffer& line = Line();
  line.indent(indentWidth, isKernel);
  line.count(count, countWidth);
  line.text() += body;
  // Only the sentinel hides the address; an address of 0 is printed as "[0x0]".
  if (address != kNoAddress) {
    line.text() += " [0x";
    line.hex(address);
    line.text() += ']';
  }
  line.state(stateInfo);
  line.range(startIndex, endIndex);
  line.writeLine(stream);
}

void PrintNonFrameLine(FILE* stream, std::int64_t indentWidth, bool isKernel, std::int64_t count,
                       int countWidth, const std::optional<std::string>& angleBracketContents,
                       const std::optional<std::string>& stateInfo, std::int64_t startIndex,
                       std::int64_t endIndex) {
  // The last branch below reads stateInfo without a test, so one of the two must be present.
  HV_ASSERT(angleBracketContents || stateInfo,
            "%s: No angle bracket contents nor state info for non-frame (%s)",
            "angleBracketContents || stateInfo", "non-frame line");
  LineBuffer& line = Line();
  line.indent(indentWidth, isKernel);
  if (count >= 1) {
    line.count(count, countWidth);
  } else if (countWidth >= 1) {
    // Blanks take the place of a missing count, so the bracket keeps its column.
    line.blanks(countWidth);
  }
  line.text() += '<';
  if (angleBracketContents) {
    line.text() += *angleBracketContents;
    line.text() += '>';
    line.state(stateInfo);
  } else {
    // With no contents of its own the line shows its state inside the brackets, and it is not
    // repeated in parentheses.
    line.text() += *stateInfo;
    line.text() += '>';
  }
  line.range(startIndex, endIndex);
  line.writeLine(stream);
}

void PrintLoadInfoLine(FILE* stream, const HvLoadInfo& loadInfo, int nameAndVersionWidth,
                       int segmentNameWidth) {
  LineBuffer& line = Line();
  if (loadInfo.startAddress() != 0) {
    line.address(loadInfo.isKernel(), loadInfo.startAddress(), 22);
    line.text() += " - ";
    if (loadInfo.endAddress() != 0) {
      line.address(false, loadInfo.endAddress(), 18);
      line.text() += "  ";
    } else {
      line.text() += "               ???  ";
    }
  } else {
    // Without a start address no address columns are printed at all, even if an end address is
    // known; only the place for the mark remains.
    line.text() += loadInfo.isKernel() ? " *" : "  ";
  }
  std::string identifier = IdentifierText(loadInfo);
  std::int64_t printed = static_cast<std::int64_t>(identifier.size());
  line.text() += identifier;
  if (auto version = loadInfo.version(); version && !version->empty()) {
    line.text() += ' ';
    line.text() += *version;
    printed += 1 + static_cast<std::int64_t>(version->size());
  }
  // The added 1 keeps a blank before the bracket on the widest entry. With a width of 20, a name
  // of 5 and a version of 3 print 9 characters and get 12 blanks.
  line.blanks(nameAndVersionWidth + 1 - printed);
  line.text() += '<';
  if (loadInfo.binary()) line.text() += loadInfo.binary()->UUIDString();
  line.text() += '>';
  std::int64_t segmentLength = 0;
  if (loadInfo.segmentName()) {
    line.text() += *loadInfo.segmentName();
    segmentLength = static_cast<std::int64_t>(loadInfo.segmentName()->size());
  }
  // Pads even when there is no segment name, so the paths line up across the list.
  line.blanks(segmentNameWidth - segmentLength);
  if (loadInfo.binary()) {
    if (auto path = loadInfo.binary()->path()) {
      line.text() += "  ";
      line.text() += *path;
    }
  }
  line.writeLine(stream);
}

void PrintLoadInfoList(FILE* stream, const LoadInfoList& loadInfos) {
  int nameAndVersionWidth = 0;
  int segmentNameWidth = 0;
  for (const auto& record : loadInfos) {
    // Must be worked out as PrintLoadInfoLine works out "printed", or the columns no longer line
    // up.
    std::size_t width = IdentifierText(*record).size();
    if (auto version = record->version(); version && !version->empty()) width += 1 + version->size();
    // The clamp keeps the narrowing to int valid and leaves room for the 1 added while printing.
    nameAndVersionWidth =
        std::max<int>(nameAndVersionWidth, static_cast<int>(std::min<std::size_t>(width, INT_MAX / 2)));
    if (record->segmentName()) {
      segmentNameWidth =
          std::max<int>(segmentNameWidth,
                        static_cast<int>(std::min<std::size_t>(record->segmentName()->size(), INT_MAX / 2)));
    }
  }
  for (const auto& record : loadInfos)
    PrintLoadInfoLine(stream, *record, nameAndVersionWidth, segmentNameWidth);
}

int CountColumnWidthForCount(std::int64_t count) {
  // Gives the digits of count - 1 plus two: 100 yields 4 and 101 yields 5, which still leaves a
  // blank after the number. A count of 1 needs its own case, because "0" would be counted as one
  // digit.
  if (count < 1) return 2;
  // ceil(log10(count)) is the number of digits of count - 1 (0 for a count of 1).
  char digits[24];
  int length = static_cast<int>(std::to_chars(digits, digits + sizeof digits, count - 1).ptr - digits);
  return (count == 1 ? 0 : length) + 2;
}

void PrintMergedCallTree(FILE* stream, HvTreeNode::Children& roots, const TreeLayout& layout, int threshold,
                         ExtraIndentStack& extraIndents) {
  // Sorts the caller's list in place, and must come first: the width below is taken from the front
  // root, which then has the largest count.
  SortNodesByCountDescending(roots);
  if (roots.empty()) return;
  int countWidth = CountColumnWidthForCount(roots.front()->count());
  extraIndents.clear();
  struct Level {
    HvTreeNode::Children* nodes;
    std::size_t next;
  };
  // The walk keeps its own stack, so a very deep tree uses heap memory rather than call stack.
  std::vector<Level> stack{{&roots, 0}};
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next >= level.nodes->size()) {
      stack.pop_back();
      continue;
    }
    // The index moves on before any push, because push_back may relocate the levels and leave the
    // reference "level" dangling. The node itself lives in the tree and stays put.
    HvTreeNode& node = *(*level.nodes)[level.next++];
    std::int64_t depth = static_cast<std::int64_t>(stack.size()) - 1;
    // Skips the node together with its whole subtree, since children are pushed only further down.
    // A threshold below 1 prints everything.
    if (threshold >= 1 && node.count() < threshold) continue;
    std::int64_t extra = extraIndents.popTo(depth);
    if (node.bodies()) {
      const auto& bodies = *node.bodies();
      for (std::size_t i = 0; i < bodies.size(); ++i) {
        // Several bodies print as a chain, each one level deeper than the last, all with the
        // node's own count, address and state.
        PrintFrameLine(stream, layout.indentWidth(extra + depth + static_cast<std::int64_t>(i)),
                       node.isKernel(), node.count(), countWidth, bodies[i], node.address(), node.stateInfo(),
                       0, 0);
      }
      // A node at depth 1 with three bodies and no earlier extra prints at levels 1, 2 and 3 and
      // pushes 2, so its child at depth 2 prints at level 4.
      if (bodies.size() >= 2) extraIndents.push(depth, static_cast<std::int64_t>(bodies.size()) - 1 + extra);
    } else {
      PrintNonFrameLine(stream, layout.indentWidth(extra + depth), node.isKernel(), node.count(), countWidth,
                        node.angleBracketContents(), node.stateInfo(), 0, 0);
    }
    if (!node.children().empty()) {
      // Children are sorted only when the walk reaches them, so skipped subtrees keep their order.
      SortNodesByCountDescending(node.children());
      stack.push_back({&node.children(), 0});
    }
  }
}

ClippedRange ClipToSampleIndexRange(std::int64_t count, std::int64_t startIndex, std::int64_t endIndex,
                                    std::int64_t rangeStart, std::int64_t rangeEnd) {
  ClippedRange out{count, startIndex, endIndex, false, false};
  // A zero on either side means that end is unknown or open, and no trimming is done there. For a
  // count of 10 over 5 to 14 and a range of 8 to 12, the start removes 3 and the end 2, leaving 5
  // over 8 to 12.
  if (out.startIndex != 0 && rangeStart != 0 && out.startIndex < rangeStart) {
    out.count += out.startIndex - rangeStart;
    out.startIndex = rangeStart;
  }
  if (out.endIndex != 0 && rangeEnd != 0 && out.endIndex > rangeEnd) {
    out.count += rangeEnd - out.endIndex;
    out.endIndex = rangeEnd;
  }
  if (out.count < 1) {
    out.drop = true;
    // Tells a line after the range from one before it: 10 to 12 against 5 to 9 falls to a count of
    // 0 with its start still past 9, while 1 to 3 has its start moved up to 5 and leaves this
    // false.
    out.pastEnd = out.startIndex != 0 && rangeEnd != 0 && out.startIndex > rangeEnd;
  }
  return out;
}

}  // namespace textreport

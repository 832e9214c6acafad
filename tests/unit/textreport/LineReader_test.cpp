/*
 * Checks the line reader on real descriptors: splitting at newlines, going back to a mark after
 * reading ahead, cutting long lines into pieces and refusing to rewind a pipe. ReaderFor puts the
 * input into a file and gives the reader the open descriptor, and AllLines drains a reader into
 * strings.
 */
#include "textreport/LineReader.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace {

LineReader ReaderFor(const testsupport::TempDir& dir, const std::string& contents) {
  std::string path = dir.file("input.txt");
  testsupport::WriteFile(path, contents);
  return LineReader(ScopedFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
}

// Each view is copied into a string before the next read. The loop ends on any result but kLine,
// so callers check failure() to tell the end of input from an error.
std::vector<std::string> AllLines(LineReader& reader, std::vector<bool>* newlines = nullptr) {
  std::vector<std::string> lines;
  std::string_view line;
  bool hadNewline = false;
  while (reader.next(line, &hadNewline) == LineReader::Result::kLine) {
    lines.emplace_back(line);
    if (newlines) newlines->push_back(hadNewline);
  }
  return lines;
}

TEST(LineReader, LinesWithAndWithoutAFinalNewline) {
  testsupport::TempDir dir;
  struct Case {
    std::string contents;
    std::vector<std::string> lines;
    std::vector<bool> newlines;
  };
  // Only the line feed is removed, so a carriage return stays in the line. An empty file has no
  // lines at all, not one empty line.
  const Case cases[] = {
      {"", {}, {}},
      {"a\nb\n", {"a", "b"}, {true, true}},
      {"a\nlast", {"a", "last"}, {true, false}},
      {"\n\n", {"", ""}, {true, true}},
      {"crlf\r\n", {"crlf\r"}, {true}},
  };
  for (const Case& c : cases) {
    LineReader reader = ReaderFor(dir, c.contents);
    std::vector<bool> newlines;
    EXPECT_EQ(AllLines(reader, &newlines), c.lines);
    EXPECT_EQ(newlines, c.newlines);
    // Still kLine after the last read means that the input simply ended.
    EXPECT_EQ(reader.failure(), LineReader::Result::kLine);
  }
}

TEST(LineReader, ReturnsToAMarkInsideAndBeyondItsBuffer) {
  testsupport::TempDir dir;
  std::string contents;
  for (int i = 0; i < 200000; ++i) contents += "line " + std::to_string(i) + "\n";  // well over one buffer
  contents += std::string(3u << 20, 'x') + "\n";  // a line longer than a buffer
  contents += "end";
  LineReader reader = ReaderFor(dir, contents);
  std::string_view line;
  ASSERT_EQ(reader.next(line), LineReader::Result::kLine);
  off_t mark = reader.tell();
  std::vector<std::string> ahead;
  LookaheadLines(reader, 1, [&](std::string_view l, int number, bool& stop) {
    if (number <= 3) ahead.emplace_back(l);
    stop = number == 3;
  });
  EXPECT_EQ(ahead, (std::vector<std::string>{"line 1", "line 2"}));
  EXPECT_EQ(reader.tell(), mark);
  int count = 0;
  std::size_t longest = 0;
  // Never setting stop runs the lookahead to the end of the file, far past the buffer that held
  // the mark: 199999 numbered lines, the long one and "end".
  LookaheadLines(reader, 1, [&](std::string_view l, int, bool&) {
    ++count;
    longest = std::max(longest, l.size());
  });
  EXPECT_EQ(count, 200000 - 1 + 2);
  EXPECT_EQ(longest, 3u << 20);
  EXPECT_EQ(reader.tell(), mark);
  ASSERT_EQ(reader.next(line), LineReader::Result::kLine);
  EXPECT_EQ(line, "line 1");
}

TEST(LineReader, PiecesSplitLongLines) {
  testsupport::TempDir dir;
  LineReader reader = ReaderFor(dir, std::string(10, 'a') + "\nshort\n" + "tail");
  std::vector<std::string> pieces;
  std::string_view piece;
  while (reader.nextPiece(piece, 4) == LineReader::Result::kLine) pieces.emplace_back(piece);
  // The limit of 4 counts the newline, which stays in its piece and ends it: ten letters and a
  // newline split into 4, 4 and 3 bytes.
  EXPECT_EQ(pieces, (std::vector<std::string>{"aaaa", "aaaa", "aa\n", "shor", "t\n", "tail"}));
}

TEST(LineReader, RewindFailsOnAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Four bytes fit into the pipe without a reader, and closing the write end afterwards gives the
  // reader an end of input.
  ASSERT_EQ(::write(fds[1], "a\nb\n", 4), 4);
  ::close(fds[1]);
  LineReader reader{ScopedFd(fds[0])};
  std::string_view line;
  ASSERT_EQ(reader.next(line), LineReader::Result::kLine);
  // Reading forward works on a pipe, but it cannot seek, so rewind has to report failure.
  EXPECT_FALSE(reader.rewind());
}

}  // namespace

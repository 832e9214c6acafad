// Reads a text report line by line from a descriptor, with cheap marks and
// returns to them: the parser's look-aheads read a few lines past the current
// one and come back, and those lines normally still sit in the buffer, so a
// return costs no system call. Only a return to bytes that were dropped from
// the buffer seeks and reads again.
//
// A line is the bytes up to its newline; a last line that the end of the file
// cuts off is a line too. Lines longer than kMaxLineLength end reading with
// kLineTooLong instead of growing the buffer without bound.
//
// Owned and used by one thread (the parser's); owns its descriptor.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/sys/ScopedFd.h"

class LineReader {
 public:
  // 64 MiB, well below the 1,073,741,823 bytes a report line may in
  // principle have: a line is held whole (twice, as the engine's text), and
  // no report the printer writes comes near it. A longer line is refused.
  static constexpr std::size_t kMaxLineLength = 64u << 20;

  enum class Result { kLine, kEnd, kLineTooLong, kReadError };

  explicit LineReader(ScopedFd fd);

  // The next line without its newline, valid until the next call that reads
  // or seeks. hadNewline tells whether the line was ended by a newline.
  Result next(std::string_view& line, bool* hadNewline = nullptr);

  // Like fgets with a buffer of maxPiece + 1 bytes: the next piece of at most
  // maxPiece bytes, ending after a newline when one comes first. Lines longer
  // than a piece are delivered piece by piece.
  Result nextPiece(std::string_view& piece, std::size_t maxPiece);

  // The file offset of the next unread byte.
  off_t tell() const { return bufferStart_ + static_cast<off_t>(pos_); }
  // Returns to an offset; false (errno set) when the descriptor cannot seek.
  bool seek(off_t offset);
  // Back to the start of the file through the descriptor itself, so a pipe
  // is found out even while its first bytes are still buffered.
  bool rewind();

  // The first failure met by any reader of this input (kLine while none):
  // the look-aheads cannot fail the parse themselves, so the parser asks here.
  Result failure() const { return failure_; }

  // errno of the last kReadError.
  int error() const { return error_; }
  // The size the buffer would have needed for the line that was too long.
  std::size_t wantedSize() const { return wantedSize_; }

 private:
  // Reads more bytes behind what is buffered; false at the end of the file or
  // on an error (error_ set).
  bool fill(std::size_t needFree);

  ScopedFd fd_;
  std::vector<char> buffer_;
  off_t bufferStart_ = 0;  // file offset of buffer_[0]
  std::size_t pos_ = 0;    // next unread byte
  std::size_t end_ = 0;    // bytes held
  bool atEnd_ = false;
  int error_ = 0;
  std::size_t wantedSize_ = 0;
  Result failure_ = Result::kLine;
};

// Reads lines ahead from the reader's position, numbered on from
// startLineNumber, giving each to callback(line, lineNumber, stop) until it
// sets stop or the input ends, then returns to the position. A failure to
// read stops the look-ahead and stays in reader.failure(). Not being able to
// return is a broken invariant: the input was shown seekable before.
template <typename Callback>
void LookaheadLines(LineReader& reader, int startLineNumber, Callback&& callback);

#include "textreport/LineReader-inl.h"

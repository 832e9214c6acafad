/*
 * Serves lines and pieces as views into one growing buffer, which fill tops up from the
 * descriptor. Bytes from pos_ to end_ are unread, and the descriptor stands at file offset
 * bufferStart_ + end_, so a read carries on exactly where the buffer stops. Going back within the
 * buffer therefore only moves pos_, while any other return needs lseek and an emptied buffer.
 */
#include "textreport/LineReader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {
constexpr std::size_t kChunk = 1u << 20;
}

LineReader::LineReader(ScopedFd fd) : fd_(std::move(fd)), buffer_(kChunk) {}

bool LineReader::fill(std::size_t needFree) {
  if (atEnd_) return false;
  // Drop what was consumed, then make room; the line being assembled stays.
  if (pos_ > 0 && buffer_.size() - end_ < needFree) {
    std::memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
    bufferStart_ += static_cast<off_t>(pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  // Doubling keeps repeated growth cheap: a 1 MiB buffer filled by one unfinished line becomes 2
  // MiB.
  if (buffer_.size() - end_ < needFree) buffer_.resize(std::max(buffer_.size() * 2, end_ + needFree));
  for (;;) {
    ssize_t got = ::read(fd_.get(), buffer_.data() + end_, buffer_.size() - end_);
    if (got > 0) {
      end_ += static_cast<std::size_t>(got);
      return true;
    }
    if (got == 0) {
      atEnd_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    error_ = errno;
    return false;
  }
}

LineReader::Result LineReader::next(std::string_view& line, bool* hadNewline) {
  std::size_t scanned = 0;  // bytes after pos_ known to hold no newline
  for (;;) {
    // Taken anew on each turn because fill may move or reallocate the bytes; scanned stays right
    // since it counts from pos_.
    const char* start = buffer_.data() + pos_;
    std::size_t held = end_ - pos_;
    const void* nl = held > scanned ? std::memchr(start + scanned, '\n', held - scanned) : nullptr;
    if (nl != nullptr) {
      std::size_t length = static_cast<const char*>(nl) - start;
      if (length > kMaxLineLength) {
        wantedSize_ = length + 1;
        failure_ = Result::kLineTooLong;
        return Result::kLineTooLong;
      }
      line = std::string_view(start, length);
      pos_ += length + 1;
      if (hadNewline != nullptr) *hadNewline = true;
      return Result::kLine;
    }
    scanned = held;
    if (held > kMaxLineLength) {
      wantedSize_ = held + 1;
      failure_ = Result::kLineTooLong;
      return Result::kLineTooLong;
    }
    // fill returns false both at the end and on an error, and leaves error_ alone at the end, so a
    // stale value would pass for a failure.
    error_ = 0;
    if (!fill(std::min(kChunk, kMaxLineLength + 1 - held))) {
      if (error_ != 0) {
        failure_ = Result::kReadError;
        return Result::kReadError;
      }
      // Nothing left over means the input was empty or its last line had its newline, so no extra
      // empty line is delivered.
      if (end_ == pos_) return Result::kEnd;
      line = std::string_view(buffer_.data() + pos_, end_ - pos_);
      pos_ = end_;
      if (hadNewline != nullptr) *hadNewline = false;
      return Result::kLine;
    }
  }
}

// With maxPiece 4, "abcdef\n" comes as "abcd" and then "ef\n". Short reads are topped up until
// there is a newline, a full piece or the end of the input.
LineReader::Result LineReader::nextPiece(std::string_view& piece, std::size_t maxPiece) {
  for (;;) {
    std::size_t held = end_ - pos_;
    const char* start = buffer_.data() + pos_;
    std::size_t window = std::min(held, maxPiece);
    const void* nl = std::memchr(start, '\n', window);
    if (nl != nullptr || held >= maxPiece) {
      std::size_t length = nl != nullptr ? static_cast<const char*>(nl) - start + 1 : maxPiece;
      piece = std::string_view(start, length);
      pos_ += length;
      return Result::kLine;
    }
    error_ = 0;
    if (!fill(maxPiece)) {
      if (error_ != 0) return Result::kReadError;
      if (end_ == pos_) return Result::kEnd;
      piece = std::string_view(buffer_.data() + pos_, end_ - pos_);
      pos_ = end_;
      return Result::kLine;
    }
  }
}

bool LineReader::seek(off_t offset) {
  if (offset >= bufferStart_ && offset <= bufferStart_ + static_cast<off_t>(end_)) {
    pos_ = static_cast<std::size_t>(offset - bufferStart_);
    // A return behind the end of the file may have more to read again.
    if (pos_ < end_) return true;
  }
  if (::lseek(fd_.get(), offset, SEEK_SET) < 0) return false;
  bufferStart_ = offset;
  pos_ = end_ = 0;
  // Otherwise fill would return at once without reading from the new offset.
  atEnd_ = false;
  return true;
}

bool LineReader::rewind() {
  if (::lseek(fd_.get(), 0, SEEK_SET) < 0) return false;
  bufferStart_ = 0;
  pos_ = end_ = 0;
  atEnd_ = false;
  return true;
}

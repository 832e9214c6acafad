// Template bodies of LineReader.h.
#pragma once

#include <cerrno>
#include <cstring>

#include "core/Assert.h"

// The mark is taken before the first read, and the position is restored whether the callback
// stopped, the input ended or a read failed.
template <typename Callback>
void LookaheadLines(LineReader& reader, int startLineNumber, Callback&& callback) {
  off_t mark = reader.tell();
  int lineNumber = startLineNumber;
  std::string_view line;
  while (reader.next(line) == LineReader::Result::kLine) {
    bool stop = false;
    // Raised before the callback: with startLineNumber 12, the first line ahead is reported as 13.
    ++lineNumber;
    callback(line, lineNumber, stop);
    if (stop) break;
  }
  if (!reader.seek(mark)) {
    int error = errno;
    HV_ASSERT_FAIL(-1, "%s: Unable to seek back to %lld after searching for load infos: %d (%s)", "fseeko",
                   static_cast<long long>(mark), error, std::strerror(error));
  }
}

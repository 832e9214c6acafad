// Text from a byte stream read in pieces, such as a tool's output. A read
// may end inside a character; its first bytes wait for the next piece
// instead of making either piece unreadable. What can never be UTF-8
// becomes U+FFFD, and a NUL the two characters "\0", so the text is always
// one valid C string.
#pragma once

#include <string>
#include <string_view>

class Utf8StreamDecoder {
 public:
  // Appends the text of piece to out; the bytes of a character the piece
  // cuts off are kept for the next call.
  void decode(std::string_view piece, std::string& out);
  // The stream has ended: a character still incomplete becomes U+FFFD.
  void finish(std::string& out);

 private:
  std::string pending_;  // at most three bytes of one character
};

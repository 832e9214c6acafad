#include "core/SanitizedString.h"

#include <cstdlib>
#include <cstring>

namespace {
constexpr std::size_t kMaxCopy = 255;
}

char* CopySanitizedString(const char* text) {
  if (text == nullptr) return nullptr;
  std::size_t length = ::strnlen(text, kMaxCopy + 1);
  if (length > kMaxCopy) {
    length = kMaxCopy;
    // Never split a character: back up over continuation bytes, then over the
    // lead byte whose character would not fit.
    std::size_t cut = length;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    length = cut;
  }
  auto* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) return nullptr;
  for (std::size_t i = 0; i < length; ++i) {
    unsigned char byte = static_cast<unsigned char>(text[i]);
    copy[i] = (byte < 0x20 || byte == 0x7f) ? ' ' : static_cast<char>(byte);
  }
  copy[length] = '\0';
  return copy;
}

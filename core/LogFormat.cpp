// The channel's own printf: each conversion is formatted by the C library on
// its own, so string arguments can be escaped without touching the format.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>

#include "core/Log.h"

namespace {

enum class Length { kNone, kHH, kH, kL, kLL, kBigL, kZ, kJ, kT };

// One parsed conversion. spec is what snprintf will receive, and it includes the conversion
// character once parsing has succeeded. A star stays in spec as it is; its value is taken from the
// argument list later.
struct Conversion {
  std::string spec;  // "%-08.3l" without the conversion character
  Length length = Length::kNone;
  char type = 0;
  bool starWidth = false;
  bool starPrecision = false;
};

bool IsFlag(char c) {
  return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0' || c == '\'';
}

// Parses one conversion after '%'; answers the character after it, or null.
const char* ParseConversion(const char* p, Conversion& conv) {
  conv.spec = "%";
  while (IsFlag(*p)) conv.spec += *p++;
  if (*p == '*') {
    conv.starWidth = true;
    conv.spec += *p++;
  } else {
    while (*p >= '0' && *p <= '9') conv.spec += *p++;
  }
  if (*p == '.') {
    conv.spec += *p++;
    if (*p == '*') {
      conv.starPrecision = true;
      conv.spec += *p++;
    } else {
      while (*p >= '0' && *p <= '9') conv.spec += *p++;
    }
  }
  struct LengthWord {
    const char* text;
    Length length;
  };
  // The two-letter words must come before their one-letter beginnings. If "h" were tried first,
  // "%hhd" would leave the second h as the conversion character and be refused.
  static constexpr LengthWord kLengths[] = {{"hh", Length::kHH}, {"ll", Length::kLL},  {"h", Length::kH},
                                            {"l", Length::kL},   {"L", Length::kBigL}, {"q", Length::kLL},
                                            {"z", Length::kZ},   {"j", Length::kJ},    {"t", Length::kT}};
  for (const LengthWord& word : kLengths) {
    std::size_t n = std::strlen(word.text);
    if (std::strncmp(p, word.text, n) == 0) {
      conv.length = word.length;
      conv.spec.append(p, n);
      p += n;
      break;
    }
  }
  conv.type = *p;
  // strchr also finds the terminator of its string, so a format that ends inside a conversion
  // needs the separate test for '\0'. The list has no n, which is how %n is refused.
  if (conv.type == '\0' || std::strchr("diouxXcspfFeEgGaA", conv.type) == nullptr) return nullptr;
  conv.spec += conv.type;
  return p + 1;
}

// Works by length, not by terminator, so a zero byte from %c comes out as \x00. Byte 0x1b splits
// into 1 and b and becomes \x1b; bytes from 0x80 up pass unchanged, which keeps UTF-8 text
// readable.
void AppendEscaped(std::string& out, const char* text, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
}

// Formats one C-library conversion with its value into out.
template <typename T>
bool AppendOne(std::string& out, const Conversion& conv, int width, int precision, T value, bool escape) {
  char small[128];
  int n;
  // The arguments passed must match the stars in spec, in the order width, precision, value, hence
  // one call for each combination.
  if (conv.starWidth && conv.starPrecision) {
    n = std::snprintf(small, sizeof small, conv.spec.c_str(), width, precision, value);
  } else if (conv.starWidth) {
    n = std::snprintf(small, sizeof small, conv.spec.c_str(), width, value);
  } else if (conv.starPrecision) {
    n = std::snprintf(small, sizeof small, conv.spec.c_str(), precision, value);
  } else {
    n = std::snprintf(small, sizeof small, conv.spec.c_str(), value);
  }
  if (n < 0) return false;
  std::string big;
  const char* text = small;
  // n leaves out the terminator, so a result of 128 characters already needs 129 bytes and a
  // second pass. Repeating the call is possible because value is held here and not read from the
  // list again.
  if (static_cast<std::size_t>(n) >= sizeof small) {
    big.resize(static_cast<std::size_t>(n) + 1);
    if (conv.starWidth && conv.starPrecision) {
      std::snprintf(big.data(), big.size(), conv.spec.c_str(), width, precision, value);
    } else if (conv.starWidth) {
      std::snprintf(big.data(), big.size(), conv.spec.c_str(), width, value);
    } else if (conv.starPrecision) {
      std::snprintf(big.data(), big.size(), conv.spec.c_str(), precision, value);
    } else {
      std::snprintf(big.data(), big.size(), conv.spec.c_str(), value);
    }
    text = big.c_str();
  }
  // Escaping comes after padding and truncation, so width and precision count raw bytes: a lone
  // tab under %5s becomes four spaces and \x09, eight characters in all.
  if (escape) {
    AppendEscaped(out, text, static_cast<std::size_t>(n));
  } else {
    out.append(text, static_cast<std::size_t>(n));
  }
  return true;
}

// The list is taken by reference so that the argument read here is also consumed for the caller;
// otherwise the next conversion could read the same one again.
bool AppendInteger(std::string& out, const Conversion& conv, int width, int precision, va_list& args) {
  bool isSigned = conv.type == 'd' || conv.type == 'i';
  switch (conv.length) {
    case Length::kLL:
      return isSigned ? AppendOne(out, conv, width, precision, va_arg(args, long long), false)
                      : AppendOne(out, conv, width, precision, va_arg(args, unsigned long long), false);
    // z, j and t are read as long, which relies on size_t, intmax_t and ptrdiff_t having the width
    // of long, as on 64-bit Linux.
    case Length::kL:
    case Length::kZ:
    case Length::kJ:
    case Length::kT:
      return isSigned ? AppendOne(out, conv, width, precision, va_arg(args, long), false)
                      : AppendOne(out, conv, width, precision, va_arg(args, unsigned long), false);
    case Length::kBigL:
      return false;
    // Arguments for hh and h arrive promoted to int. The length word is still in spec, so the C
    // library does the narrowing: %hhu with 300 prints 44.
    default:
      return isSigned ? AppendOne(out, conv, width, precision, va_arg(args, int), false)
                      : AppendOne(out, conv, width, precision, va_arg(args, unsigned int), false);
  }
}

}  // namespace

// Appends to out without clearing it, which lets a prefix be put there first. On failure the text
// formatted up to that point stays in out.
bool FormatLogMessage(std::string& out, const char* format, va_list argsIn) {
  if (format == nullptr) return false;
  va_list args;
  // The copy leaves the caller's list where it was. It is also needed for AppendInteger: where
  // va_list is an array type, the parameter has decayed to a pointer and could not bind to its
  // reference.
  va_copy(args, argsIn);
  bool ok = true;
  const char* p = format;
  while (ok && *p != '\0') {
    const char* percent = std::strchr(p, '%');
    if (percent == nullptr) {
      out.append(p);
      break;
    }
    out.append(p, static_cast<std::size_t>(percent - p));
    // Only a bare "%%" is a literal percent; "%5%" goes to the parser and fails.
    if (percent[1] == '%') {
      out += '%';
      p = percent + 2;
      continue;
    }
    Conversion conv;
    const char* next = ParseConversion(percent + 1, conv);
    if (next == nullptr) {
      ok = false;
      break;
    }
    // Width, precision and value must leave the list in this order. Separate statements ensure it,
    // since C++ does not fix the order in which call arguments are evaluated.
    int width = conv.starWidth ? va_arg(args, int) : 0;
    int precision = conv.starPrecision ? va_arg(args, int) : 0;
    switch (conv.type) {
      case 'd':
      case 'i':
      case 'o':
      case 'u':
      case 'x':
      case 'X':
        ok = AppendInteger(out, conv, width, precision, args);
        break;
      case 'c':
        ok = conv.length == Length::kNone && AppendOne(out, conv, width, precision, va_arg(args, int), true);
        break;
      case 's': {
        if (conv.length != Length::kNone) {
          ok = false;
          break;
        }
        const char* text = va_arg(args, const char*);
        // C leaves a null pointer for %s undefined, so it is replaced before the library sees it.
        ok = AppendOne(out, conv, width, precision, text != nullptr ? text : "(null)", true);
        break;
      }
      case 'p':
        ok = AppendOne(out, conv, width, precision, va_arg(args, void*), false);
        break;
      default:  // floating point
        // A long double has to be read as one, or the arguments after it would be taken from the
        // wrong place.
        ok = conv.length == Length::kBigL
                 ? AppendOne(out, conv, width, precision, va_arg(args, long double), false)
                 : AppendOne(out, conv, width, precision, va_arg(args, double), false);
        break;
    }
    p = next;
  }
  va_end(args);
  return ok;
}

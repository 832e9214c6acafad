/*
 * Parses JSON text into a tree of values by recursive descent over a single cursor. Each parsing
 * step starts on the first character of its construct and, on success, leaves the cursor just
 * after it. A failing step returns false up the chain, and the first error recorded becomes the
 * returned status. Members that are not wanted are still checked in full, just not stored. Numbers
 * keep their source text and are converted when asked for, so large integers lose no digits on the
 * way through a double.
 */
#include "platform/calyxon/KvJson.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

// Takes plain digits only, so "1.0", "1e3" and "-0" all give nothing even though their values are
// whole.
std::optional<std::uint64_t> KvJsonValue::uint64Value() const {
  if (type_ != Type::kNumber || text_.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text_) {
    if (c < '0' || c > '9') return std::nullopt;  // sign, fraction or exponent
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps. With value at 1844674407370955161, a digit
    // of 5 still passes and gives UINT64_MAX, while 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Converts the kept text on each call. The parser has already checked its form, so no end pointer
// is needed to look for leftovers.
std::optional<double> KvJsonValue::doubleValue() const {
  if (type_ != Type::kNumber) return std::nullopt;
  return std::strtod(text_.c_str(), nullptr);
}

// Null means either a missing key or a value that is not an object. The pointer leads into this
// value's own map, so it must not outlive the value.
const KvJsonValue* KvJsonValue::member(const std::string& key) const {
  if (type_ != Type::kObject) return nullptr;
  auto it = members_.find(key);
  return it == members_.end() ? nullptr : &it->second;
}

class KvJsonParser {
 public:
  explicit KvJsonParser(std::string_view text) : text_(text) {}

  // With keep, the value must be an object and only those of its members are
  // kept; nothing below a dropped member is stored either.
  StatusOr<KvJsonValue> parseDocument(const std::span<const std::string_view>* keep = nullptr) {
    KvJsonValue value;
    skipSpace();
    bool ok;
    if (keep == nullptr) {
      ok = parseValue(value, 0, true);
    } else {
      // Starts at depth 1 because parseValue, bypassed here, would have added that level itself.
      ok = peek() == '{' ? parseObject(value, 1, true, keep) : fail("expected an object");
    }
    if (ok) {
      skipSpace();
      if (pos_ != text_.size()) ok = fail("unexpected text after the value");
    }
    if (!ok) return Status::Error("parse JSON", error_ + " at offset " + std::to_string(errorPos_), EINVAL);
    return value;
  }

 private:
  // Keeps only the first error, with the cursor where it arose, so that callers further up cannot
  // overwrite it. An empty error_ means no error yet, so each message needs some text.
  bool fail(const char* what) {
    if (error_.empty()) {
      error_ = what;
      errorPos_ = pos_;
    }
    return false;
  }
  bool atEnd() const { return pos_ >= text_.size(); }
  // The NUL given at the end matches no JSON token, so callers can compare without a bounds test
  // of their own.
  char peek() const { return atEnd() ? '\0' : text_[pos_]; }
  void skipSpace() {
    while (!atEnd() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool literal(std::string_view word) {
    // Near the end substr gives a shorter view, so a cut word such as "tr" simply compares
    // unequal.
    if (text_.substr(pos_, word.size()) != word) return fail("invalid literal");
    pos_ += word.size();
    return true;
  }

  // keep: store what is read in out; without it the value is only checked.
  bool parseValue(KvJsonValue& out, std::size_t depth, bool keep) {
    switch (peek()) {
      case '{':
        // Passing no member list means the filter applies to the outermost object alone;
        // everything inside a kept member is kept.
        return parseObject(out, depth + 1, keep, nullptr);
      case '[':
        return parseArray(out, depth + 1, keep);
      case '"':
        out.type_ = KvJsonValue::Type::kString;
        return parseString(out.text_);
      case 't':
        out.type_ = KvJsonValue::Type::kBool;
        out.bool_ = true;
        return literal("true");
      case 'f':
        out.type_ = KvJsonValue::Type::kBool;
        return literal("false");
      case 'n':
        out.type_ = KvJsonValue::Type::kNull;
        return literal("null");
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return parseNumber(out);
        return fail(atEnd() ? "unexpected end of text" : "unexpected character");
    }
  }

  // only, when given, names the members that are kept.
  bool parseObject(KvJsonValue& out, std::size_t depth, bool keep,
                   const std::span<const std::string_view>* only) {
    // The limit bounds the recursion and thus the stack used by deeply nested input. Objects and
    // arrays share the one depth count.
    if (depth > kKvJsonMaxDepth) return fail("nested too deeply");
    out.type_ = KvJsonValue::Type::kObject;
    ++pos_;
    skipSpace();
    // An empty object is accepted only here, before the loop. After a comma the loop insists on
    // another key, so {"a":1,} fails.
    if (peek() == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skipSpace();
      if (peek() != '"') return fail("expected a string key");
      std::string key;
      if (!parseString(key)) return false;
      skipSpace();
      if (peek() != ':') return fail("expected ':'");
      ++pos_;
      skipSpace();
      bool keepMember =
          keep && (only == nullptr || std::find(only->begin(), only->end(), key) != only->end());
      KvJsonValue value;
      // A dropped value is parsed all the same, both to find where it ends and to report errors
      // inside it.
      if (!parseValue(value, depth, keepMember)) return false;
      // With a repeated key the last value wins: {"a":1,"a":2} gives 2.
      if (keepMember) out.members_.insert_or_assign(std::move(key), std::move(value));
      skipSpace();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      return fail("expected ',' or '}'");
    }
  }

  bool parseArray(KvJsonValue& out, std::size_t depth, bool keep) {
    if (depth > kKvJsonMaxDepth) return fail("nested too deeply");
    out.type_ = KvJsonValue::Type::kArray;
    ++pos_;
    skipSpace();
    if (peek() == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      skipSpace();
      KvJsonValue value;
      // After a comma a closing bracket is not a value, so [1,] fails here.
      if (!parseValue(value, depth, keep)) return false;
      if (keep) out.elements_.push_back(std::move(value));
      skipSpace();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      return fail("expected ',' or ']'");
    }
  }

  bool parseNumber(KvJsonValue& out) {
    std::size_t start = pos_;
    auto digits = [this] {
      std::size_t from = pos_;
      while (!atEnd() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    if (peek() == '-') ++pos_;
    // A leading 0 stands alone. In "01" the number ends after the 0, and the caller then fails on
    // the 1.
    if (peek() == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return fail("invalid number");
    }
    if (peek() == '.') {
      ++pos_;
      if (digits() == 0) return fail("invalid number");
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (digits() == 0) return fail("invalid number");
    }
    out.type_ = KvJsonValue::Type::kNumber;
    out.text_.assign(text_.substr(start, pos_ - start));
    return true;
  }

  bool hex4(std::uint32_t& out) {
    // The cursor never passes the end of the text, so this subtraction cannot wrap.
    if (text_.size() - pos_ < 4) return fail("short \\u escape");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_++];
      out <<= 4;
      if (c >= '0' && c <= '9')
        out |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        out |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        out |= static_cast<std::uint32_t>(c - 'A' + 10);
      else
        return fail("invalid \\u escape");
    }
    return true;
  }

  // Code point 0xE9 takes the two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give the bytes C3 A9.
  // Surrogates must be joined or refused before this call, as it does not check for them.
  static void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // One UTF-8 sequence from the text, checked (no overlongs, no surrogates,
  // nothing above U+10FFFF).
  bool copyUtf8(std::string& out) {
    // Read as unsigned, since bytes from 0x80 up would be negative where char is signed.
    auto lead = static_cast<unsigned char>(text_[pos_]);
    std::size_t length;
    std::uint32_t cp;
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++pos_;
      return true;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      cp = lead & 0x07;
    } else {
      return fail("invalid UTF-8");
    }
    if (text_.size() - pos_ < length) return fail("invalid UTF-8");
    for (std::size_t i = 1; i < length; ++i) {
      auto c = static_cast<unsigned char>(text_[pos_ + i]);
      if ((c & 0xC0) != 0x80) return fail("invalid UTF-8");
      cp = (cp << 6) | (c & 0x3F);
    }
    // Indexed by sequence length: the smallest code point that needs that many bytes. The bytes C0
    // AF decode to 0x2F, which is below 0x80 and so refused as overlong.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return fail("invalid UTF-8");
    // Appends and advances only once the whole sequence has passed, so an error offset points at
    // its lead byte.
    out.append(text_.substr(pos_, length));
    pos_ += length;
    return true;
  }

  // Appends to out without clearing it, so callers pass an empty string. On failure out may hold
  // the part read so far.
  bool parseString(std::string& out) {
    ++pos_;  // the opening quote
    for (;;) {
      if (atEnd()) return fail("unterminated string");
      char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character in string");
      if (c != '\\') {
        if (!copyUtf8(out)) return false;
        continue;
      }
      ++pos_;
      if (atEnd()) return fail("unterminated string");
      char e = text_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("unpaired surrogate");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low;
            // A high surrogate counts only together with a second escape directly after it; the
            // pair makes one code point.
            if (text_.substr(pos_, 2) != "\\u") return fail("unpaired surrogate");
            pos_ += 2;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("unpaired surrogate");
            // Each half carries 10 bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          appendUtf8(out, cp);
          break;
        }
        default:
          // Steps back so that the error offset names the unknown escape letter, not the character
          // after it.
          --pos_;
          return fail("invalid escape");
      }
    }
  }

  // Only a view, so the text must outlive the parse; the values copy what they keep and do not
  // refer to it.
  std::string_view text_;
  std::size_t pos_ = 0;
  std::string error_;
  std::size_t errorPos_ = 0;
};

StatusOr<KvJsonValue> KvJsonParse(std::string_view text) {
  return KvJsonParser(text).parseDocument();
}

// The address of the parameter is enough, as parsing ends before this returns. An empty list still
// checks the whole text and gives an object without members.
StatusOr<KvJsonValue> KvJsonParseMembers(std::string_view text, std::span<const std::string_view> keep) {
  return KvJsonParser(text).parseDocument(&keep);
}

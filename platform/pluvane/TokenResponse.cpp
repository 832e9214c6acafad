/*
 * Turns the bytes of a token server's answer into a token and an expiry in one left-to-right pass,
 * without building a tree. The methods share one cursor into the text, and a malformed string or
 * container ends the whole parse. Wanted members of the outer object are stored, others are walked
 * over. ParseTokenResponse succeeds only if the object was complete and both wanted members were
 * seen.
 */
#include "platform/pluvane/TokenResponse.h"

#include <cerrno>
#include <charconv>
#include <optional>

namespace pluvane {

namespace {

// A reader of just enough JSON: strings with their escapes (\u below
// U+0080 only, which is all a token or a key here needs), integers, and
// every other value skipped after it was checked to be well-formed.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  bool readObject(TokenResponse& out) {
    blanks();
    if (!take('{')) return false;
    blanks();
    if (take('}')) return atEnd();
    do {
      blanks();
      std::string key;
      if (!readString(key)) return false;
      blanks();
      if (!take(':')) return false;
      blanks();
      if (!readMember(key, out)) return false;
      blanks();
    } while (take(','));
    return take('}') && atEnd();
  }

  // Kept apart from the values because an expiry of 0 is a valid number and must not pass for a
  // missing one.
  bool sawToken = false;
  bool sawExpiry = false;

 private:
  bool readMember(const std::string& key, TokenResponse& out) {
    if (key == "token" && peek() == '"') {
      sawToken = true;
      out.token.clear();  // a repeated key: the last one counts
      return readString(out.token);
    }
    // A value that is no usable integer leaves the cursor at its start, so skipValue below can
    // walk over it. With 1.5 the parse goes on, but sawExpiry is not set by it.
    if (key == "expiry" && peek() != '"') {
      std::optional<std::int64_t> value = readInteger();
      if (value) {
        sawExpiry = true;
        out.expiry = *value;
        return true;
      }
    }
    return skipValue(1);
  }

  bool skipValue(int depth) {
    // Values in the outer object start at depth 1, so an element inside sixteen nested arrays has
    // depth 17 and is refused. This bounds the recursion between skipValue and skipContainer, and
    // with it the stack that deeply nested text can use.
    if (depth > kMaximumJsonDepth) return false;
    blanks();
    char c = peek();
    if (c == '"') {
      std::string ignored;
      return readString(ignored);
    }
    if (c == '{' || c == '[') return skipContainer(depth, c == '{' ? '}' : ']', c == '{');
    for (std::string_view word : {"true", "false", "null"}) {
      if (text_.substr(at_, word.size()) == word) {
        at_ += word.size();
        return true;
      }
    }
    return skipNumber();
  }

  bool skipContainer(int depth, char close, bool keyed) {
    ++at_;
    blanks();
    if (take(close)) return true;
    do {
      blanks();
      if (keyed) {
        std::string ignored;
        if (!readString(ignored)) return false;
        blanks();
        if (!take(':')) return false;
      }
      if (!skipValue(depth + 1)) return false;
      blanks();
    } while (take(','));
    return take(close);
  }

  bool skipNumber() {
    std::size_t start = at_;
    if (peek() == '-') ++at_;
    while (at_ < text_.size() &&
           std::string_view("0123456789.eE+-").find(text_[at_]) != std::string_view::npos)
      ++at_;
    // from_chars must stop exactly where the run of number characters ended: for 1-2 it stops
    // after the 1, so the value is refused.
    double ignored = 0;
    auto [end, error] = std::from_chars(text_.data() + start, text_.data() + at_, ignored);
    return at_ > start && error == std::errc() && end == text_.data() + at_;
  }

  std::optional<std::int64_t> readInteger() {
    std::size_t start = at_;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text_.data() + at_, text_.data() + text_.size(), value);
    if (error != std::errc()) return std::nullopt;
    std::size_t next = static_cast<std::size_t>(end - text_.data());
    // A fraction or exponent makes it no whole number of seconds.
    if (next < text_.size() && std::string_view(".eE").find(text_[next]) != std::string_view::npos) {
      return std::nullopt;
    }
    // A lone 0 spans one character and passes; 007 spans three and does not.
    if (text_[start] == '0' && next - start > 1) return std::nullopt;  // JSON has no leading zeros
    at_ = next;
    return value;
  }

  bool readString(std::string& out) {
    if (!take('"')) return false;
    while (at_ < text_.size()) {
      char c = text_[at_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= text_.size()) return false;
      char escape = text_[at_++];
      if (!readEscape(escape, out)) return false;
    }
    return false;
  }

  bool readEscape(char escape, std::string& out) {
    static constexpr std::pair<char, char> kEscapes[] = {{'"', '"'},  {'\\', '\\'}, {'/', '/'},  {'b', '\b'},
                                                         {'f', '\f'}, {'n', '\n'},  {'r', '\r'}, {'t', '\t'}};
    for (auto [name, value] : kEscapes) {
      if (escape == name) {
        out += value;
        return true;
      }
    }
    if (escape != 'u' || text_.size() - at_ < 4) return false;
    unsigned code = 0;
    auto [end, error] = std::from_chars(text_.data() + at_, text_.data() + at_ + 4, code, 16);
    // All four characters must be hex digits: 0041 gives 65 and appends A, while 00e9 gives 233,
    // above 0x7f, and fails.
    if (error != std::errc() || end != text_.data() + at_ + 4 || code >= 0x80) return false;
    at_ += 4;
    out += static_cast<char>(code);
    return true;
  }

  // The end of the text reads as a NUL, which matches none of the characters the parser looks for,
  // so callers need no bounds check of their own.
  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  bool take(char c) {
    if (peek() != c) return false;
    ++at_;
    return true;
  }
  void blanks() {
    while (at_ < text_.size() && std::string_view(" \t\r\n").find(text_[at_]) != std::string_view::npos)
      ++at_;
  }
  bool atEnd() {
    blanks();
    return at_ == text_.size();
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

StatusOr<TokenResponse> ParseTokenResponse(std::string_view text) {
  TokenResponse response;
  JsonReader reader(text);
  // readString accepts an empty string, so an empty token is refused only here.
  if (!reader.readObject(response) || !reader.sawToken || !reader.sawExpiry || response.token.empty()) {
    return Status::Error("token response", "", EBADMSG);
  }
  return response;
}

}  // namespace pluvane

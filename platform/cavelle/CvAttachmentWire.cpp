/*
 * Writes a list of attachments as one JSON text and reads such a text back. Encoding appends to a
 * string in a fixed key order. Parsing moves a Reader, a cursor over the caller's text, through
 * the expected shape with no JSON tree in between, so the text must outlive the Reader.
 * ParseAttachments handles the outer object and calls ReadAttachment for each array element; an
 * empty optional from there becomes EINVAL, while the two caps give EMSGSIZE. Both directions
 * share the key names but spell out the shape separately, so a new field must be added to both.
 */
#include "platform/cavelle/CvAttachmentWire.h"

#include <cerrno>
#include <cstdint>
#include <optional>

#include "platform/sys/JsonText.h"

namespace cavelle {

namespace {

constexpr char kAttachmentsKey[] = "attachments";
constexpr char kPathKey[] = "path";
constexpr char kShouldCompressKey[] = "shouldCompress";
constexpr char kDeleteOnAttachKey[] = "deleteOnAttach";

void AppendBool(std::string& out, bool value) {
  out += value ? "true" : "false";
}

// A cursor over the answer; every step either advances over what it wanted
// or leaves failed_ set, after which every further step fails too.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool failed() const { return failed_; }
  bool atEnd() {
    skipSpace();
    return !failed_ && at_ == text_.size();
  }

  // White space is skipped first, so it may stand before any token. On a mismatch the cursor stays
  // on the offending character.
  bool take(char wanted) {
    skipSpace();
    if (failed_ || at_ >= text_.size() || text_[at_] != wanted) return fail();
    ++at_;
    return true;
  }
  // Unlike take(), a mismatch here does not set failed_, which lets the loops below choose between
  // another element and the closing bracket.
  bool peek(char wanted) {
    skipSpace();
    return !failed_ && at_ < text_.size() && text_[at_] == wanted;
  }

  std::optional<std::string> string() {
    if (!take('"')) return std::nullopt;
    std::string out;
    // Each refusal leaves the loop by break, as does text that ends before the closing quote, so
    // they all reach the one fail() below.
    while (at_ < text_.size()) {
      char c = text_[at_++];
      if (c == '"') return out;
      // A raw newline or tab must come escaped. The cast matters where char is signed: a byte such
      // as 0xC3 would be negative and be refused here as a control character.
      if (static_cast<unsigned char>(c) < 0x20) break;
      if (static_cast<unsigned char>(c) >= 0x80) {
        // Only well-formed UTF-8: what the writer could not have sent is no answer.
        std::size_t length = sys::Utf8SequenceLength(text_, at_ - 1);
        if (length == 0) break;
        out.append(text_.substr(at_ - 1, length));
        // at_ is already one past the lead byte: for a three-byte sequence starting at 10 it
        // stands at 11 and moves to 13.
        at_ += length - 1;
        continue;
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      // The bound is tested first because escape() reads the character after the backslash without
      // checking.
      if (at_ >= text_.size() || !escape(out)) break;
    }
    fail();
    return std::nullopt;
  }

  std::optional<bool> boolean() {
    skipSpace();
    // Only the prefix is matched: "trueish" yields true here and leaves "ish" for the caller's
    // next take() to refuse.
    for (auto [word, value] : {std::pair<std::string_view, bool>{"true", true}, {"false", false}}) {
      if (text_.substr(at_).starts_with(word)) {
        at_ += word.size();
        return value;
      }
    }
    fail();
    return std::nullopt;
  }

 private:
  bool fail() {
    failed_ = true;
    return false;
  }

  void skipSpace() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }

  std::optional<std::uint32_t> hex4() {
    // The subtraction relies on at_ never passing the end of the text; otherwise it would wrap to
    // a huge value.
    if (text_.size() - at_ < 4) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[at_++];
      // Earlier digits move up four bits for each new one: "00e9" goes through 0, 0, 0xE and ends
      // as 0xE9.
      value <<= 4;
      if (c >= '0' && c <= '9')
        value |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        value |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        value |= static_cast<std::uint32_t>(c - 'A' + 10);
      else
        return std::nullopt;
    }
    return value;
  }

  // One escape after its backslash. A NUL, a lone surrogate or an unknown
  // escape is refused: none can name a file.
  bool escape(std::string& out) {
    // The two strings pair up by position: 'n' is at index 5 of kFrom, and index 5 of kTo is the
    // newline. A new escape needs an entry in both at the same place.
    constexpr std::string_view kFrom = "\"\\/bfnrt";
    constexpr std::string_view kTo = "\"\\/\b\f\n\r\t";
    char c = text_[at_++];
    if (std::size_t i = kFrom.find(c); i != std::string_view::npos) {
      out += kTo[i];
      return true;
    }
    if (c != 'u') return false;
    std::optional<std::uint32_t> unit = hex4();
    // A low surrogate is refused as the first unit, since it may only follow a high one, which is
    // handled below.
    if (!unit || *unit == 0 || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return false;
    std::uint32_t code = *unit;
    if (code >= 0xD800 && code <= 0xDBFF) {
      // substr() shortens at the end of the text, so a high surrogate with nothing after it simply
      // compares unequal.
      if (text_.substr(at_, 2) != "\\u") return false;
      at_ += 2;
      std::optional<std::uint32_t> low = hex4();
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
      // Each half carries ten bits. For D83D and DE00: 0x3D shifted by ten is 0xF400, plus 0x200
      // and 0x10000 gives 0x1F600.
      code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
    }
    AppendUtf8(out, code);
    return true;
  }

  // Surrogates never get here, and the largest pair gives 0x10FFFF, so four bytes are enough. 0xE9
  // becomes C3 A9, and 0x1F600 becomes F0 9F 98 80.
  static void AppendUtf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  bool failed_ = false;
};

Status Malformed() {
  return Status::Error("parse attachments", "", EINVAL);
}

// One attachment object: each of its three keys exactly once.
std::optional<CvAttachmentItem> ReadAttachment(Reader& reader) {
  std::optional<std::string> path;
  std::optional<bool> shouldCompress;
  std::optional<bool> deleteOnAttach;
  if (!reader.take('{')) return std::nullopt;
  // The body runs at least once, so "{}" fails for want of a key. peek() guards take(',') because
  // a failed take would spoil the reader before the closing brace is read.
  do {
    std::optional<std::string> key = reader.string();
    if (!key || !reader.take(':')) return std::nullopt;
    // Keys may come in any order. A repeated key fails the "not yet set" half of its test and
    // falls through to the final refusal.
    if (*key == kPathKey && !path) {
      path = reader.string();
      // string() already refuses a NUL, raw or escaped; this keeps the rule here too, since a NUL
      // would cut the path short at c_str().
      if (!path || path->empty() || path->find('\0') != std::string::npos) return std::nullopt;
    } else if (*key == kShouldCompressKey && !shouldCompress) {
      // This tests whether a value was read, not the value itself: a parsed false still fills the
      // optional and passes.
      if (!(shouldCompress = reader.boolean())) return std::nullopt;
    } else if (*key == kDeleteOnAttachKey && !deleteOnAttach) {
      if (!(deleteOnAttach = reader.boolean())) return std::nullopt;
    } else {
      return std::nullopt;
    }
  } while (reader.peek(',') && reader.take(','));
  if (!reader.take('}') || !path || !shouldCompress || !deleteOnAttach) return std::nullopt;
  CvAttachmentItem item = CvAttachmentItem::attachmentWithPathURL(FileUrl::fileURLWithPath(std::move(*path)));
  item.setShouldCompress(*shouldCompress);
  item.setDeleteOnAttach(*deleteOnAttach);
  return item;
}

}  // namespace

// Neither cap is applied here, so a list of more than 64 attachments encodes but ParseAttachments
// refuses it. An empty list gives {"attachments":[]}.
std::string EncodeAttachments(const std::vector<CvAttachmentItem>& attachments) {
  std::string out = "{";
  sys::AppendJsonString(out, kAttachmentsKey);
  out += ":[";
  for (std::size_t i = 0; i < attachments.size(); ++i) {
    const CvAttachmentItem& item = attachments[i];
    if (i > 0) out += ',';
    out += '{';
    sys::AppendJsonString(out, kPathKey);
    out += ':';
    sys::AppendJsonString(out, item.pathURL().path());
    out += ',';
    sys::AppendJsonString(out, kShouldCompressKey);
    out += ':';
    AppendBool(out, item.shouldCompress());
    out += ',';
    sys::AppendJsonString(out, kDeleteOnAttachKey);
    out += ':';
    AppendBool(out, item.deleteOnAttach());
    out += '}';
  }
  out += "]}";
  return out;
}

StatusOr<std::vector<CvAttachmentItem>> ParseAttachments(std::string_view text) {
  // The limit itself is refused: 65535 bytes is the longest text accepted.
  if (text.size() >= kCvAttachmentsMaxBytes) return Status::Error("parse attachments", "", EMSGSIZE);
  Reader reader(text);
  std::vector<CvAttachmentItem> attachments;
  std::optional<std::string> key;
  if (!reader.take('{') || !(key = reader.string()) || *key != kAttachmentsKey || !reader.take(':') ||
      !reader.take('['))
    return Malformed();
  // An empty array must skip the loop, which demands an element each time round; for the same
  // reason a comma before the closing bracket is refused.
  if (!reader.peek(']')) {
    do {
      // Tested before the next element is read, so 64 attachments pass and the start of a 65th
      // gives EMSGSIZE, whether or not it is well formed.
      if (attachments.size() == kCvAttachmentsMaxCount)
        return Status::Error("parse attachments", "", EMSGSIZE);
      std::optional<CvAttachmentItem> item = ReadAttachment(reader);
      if (!item) return Malformed();
      attachments.push_back(std::move(*item));
    } while (reader.peek(',') && reader.take(','));
  }
  // The outer object must close right after the array, so a second key is refused; only white
  // space may follow.
  if (!reader.take(']') || !reader.take('}') || !reader.atEnd()) return Malformed();
  return attachments;
}

}  // namespace cavelle

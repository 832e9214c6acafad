// A small JSON reader for text that comes from outside (reason strings of
// trace stores, JSON reports read back). Nesting is bounded so hostile input cannot exhaust the stack,
// and numbers keep their literal text so that 64-bit integers survive exactly
// (a double loses them above 2^53). Values are plain trees, freely copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sys/StatusOr.h"

class KvJsonValue {
 public:
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

  Type type() const { return type_; }
  bool isObject() const { return type_ == Type::kObject; }
  bool isNumber() const { return type_ == Type::kNumber; }

  bool boolValue() const { return bool_; }
  // The number exactly as an unsigned 64-bit integer: only a literal of plain
  // decimal digits qualifies; a sign, a fraction, an exponent or a value above
  // 2^64-1 gives nothing, as does a value of any other type.
  std::optional<std::uint64_t> uint64Value() const;
  // The number as a double (nothing for other types).
  std::optional<double> doubleValue() const;
  // The literal text of a number, the decoded text of a string.
  const std::string& text() const { return text_; }
  const std::vector<KvJsonValue>& elements() const { return elements_; }
  // Members of an object; a key given twice keeps its last value.
  const std::map<std::string, KvJsonValue>& members() const { return members_; }
  // The member of an object by key; null when absent or not an object.
  const KvJsonValue* member(const std::string& key) const;

 private:
  friend class KvJsonParser;
  Type type_ = Type::kNull;
  bool bool_ = false;
  std::string text_;
  std::vector<KvJsonValue> elements_;
  std::map<std::string, KvJsonValue> members_;
};

// Arrays and objects nested deeper than this are refused.
inline constexpr std::size_t kKvJsonMaxDepth = 128;

// Parses one JSON text (RFC 8259: any value at the top, surrounding white
// space allowed, nothing after it). The text must be valid UTF-8. Fails
// (EINVAL) on any error, with what and at which byte offset as the subject.
StatusOr<KvJsonValue> KvJsonParse(std::string_view text);

// Parses one JSON text whose value is an object, like KvJsonParse, but keeps
// only the top-level members named in keep: everything else is checked as
// strictly and dropped as it is read, so the memory taken follows the kept
// members and not the document (a report of millions of frames is read for
// one member). Fails like KvJsonParse, also when the value is not an object.
StatusOr<KvJsonValue> KvJsonParseMembers(std::string_view text, std::span<const std::string_view> keep);

// The JSON reader on arbitrary text: it must answer without faults or deep
// recursion, exact integers must agree with their literal text, and reading
// only some members of an object accepts exactly the texts the whole read
// accepts, keeping those members.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/calyxon/KvJson.h"

namespace {

void Walk(const KvJsonValue& value, std::size_t depth) {
  if (depth > kKvJsonMaxDepth + 1) std::abort();
  switch (value.type()) {
    case KvJsonValue::Type::kNumber: {
      std::optional<std::uint64_t> exact = value.uint64Value();
      // The grammar allows no leading zeros, so an exact value prints back
      // as its literal.
      if (exact && std::to_string(*exact) != value.text()) std::abort();
      (void)value.doubleValue();
      break;
    }
    case KvJsonValue::Type::kArray:
      for (const KvJsonValue& element : value.elements()) Walk(element, depth + 1);
      break;
    case KvJsonValue::Type::kObject:
      for (const auto& [key, member] : value.members()) {
        if (value.member(key) != &member) std::abort();
        Walk(member, depth + 1);
      }
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = KvJsonParse(text);
  const std::string_view keep[] = {"binaryFormat"};
  auto members = KvJsonParseMembers(text, keep);
  if (members.ok() != (value && value->isObject())) std::abort();
  if (!value) {
    if (value.status().subject().empty()) std::abort();
    return 0;
  }
  Walk(*value, 0);
  if (members) {
    const KvJsonValue* whole = value->member("binaryFormat");
    const KvJsonValue* kept = members->member("binaryFormat");
    if (members->members().size() > 1 || (whole == nullptr) != (kept == nullptr)) std::abort();
    if (whole && (whole->type() != kept->type() || whole->text() != kept->text())) std::abort();
  }
  return 0;
}

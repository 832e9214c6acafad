/*
 * Writes attachments as one line of JSON in the plug-in's child and reads them back in the host.
 * Encoding builds the text by hand in a fixed key order; parsing checks size, then the outer
 * object, then the count, then each element, and the first fault refuses the whole answer. No
 * partial list is returned.
 */
#include "tools/cavelle-host/Answer.h"

#include <cerrno>
#include <optional>

#include "platform/calyxon/KvJson.h"
#include "platform/sys/JsonText.h"

namespace cavellehost {

namespace {

constexpr char kAttachmentsKey[] = "attachments";
constexpr char kPathKey[] = "path";
constexpr char kShouldCompressKey[] = "shouldCompress";
constexpr char kDeleteOnAttachKey[] = "deleteOnAttach";
constexpr std::size_t kAttachmentKeys = 3;

void AppendMember(std::string& out, const char* key) {
  sys::AppendJsonString(out, key);
  out += ':';
}

void AppendBool(std::string& out, bool value) {
  out += value ? "true" : "false";
}

std::optional<bool> BoolMember(const KvJsonValue& object, const char* key) {
  const KvJsonValue* value = object.member(key);
  if (value == nullptr || value->type() != KvJsonValue::Type::kBool) return std::nullopt;
  return value->boolValue();
}

// One attachment object: its three keys and no other.
std::optional<cavelle::CvAttachmentItem> ReadAttachment(const KvJsonValue& object) {
  // Exactly three members, together with all three known keys being found below, leaves no room
  // for an unknown key. Raise kAttachmentKeys whenever a key is added, in step with
  // EncodeAttachments, or its own output is refused.
  if (!object.isObject() || object.members().size() != kAttachmentKeys) return std::nullopt;
  const KvJsonValue* path = object.member(kPathKey);
  std::optional<bool> shouldCompress = BoolMember(object, kShouldCompressKey);
  std::optional<bool> deleteOnAttach = BoolMember(object, kDeleteOnAttachKey);
  // A NUL would cut the path short where it is later passed to the system as a C string, so the
  // name checked and the name opened would differ.
  if (path == nullptr || path->type() != KvJsonValue::Type::kString || path->text().empty() ||
      path->text().find('\0') != std::string::npos || !shouldCompress || !deleteOnAttach)
    return std::nullopt;
  cavelle::CvAttachmentItem item =
      cavelle::CvAttachmentItem::attachmentWithPathURL(cavelle::FileUrl::fileURLWithPath(path->text()));
  item.setShouldCompress(*shouldCompress);
  item.setDeleteOnAttach(*deleteOnAttach);
  return item;
}

Status Malformed(std::string why) {
  return Status::Error("parse attachments", std::move(why), EINVAL);
}

}  // namespace

std::string EncodeAttachments(const std::vector<cavelle::CvAttachmentItem>& attachments) {
  std::string out = "{";
  AppendMember(out, kAttachmentsKey);
  out += '[';
  for (std::size_t i = 0; i < attachments.size(); ++i) {
    const cavelle::CvAttachmentItem& item = attachments[i];
    if (i > 0) out += ',';
    out += '{';
    AppendMember(out, kPathKey);
    sys::AppendJsonString(out, item.pathURL().path());
    out += ',';
    AppendMember(out, kShouldCompressKey);
    AppendBool(out, item.shouldCompress());
    out += ',';
    AppendMember(out, kDeleteOnAttachKey);
    AppendBool(out, item.deleteOnAttach());
    out += '}';
  }
  out += "]}";
  return out;
}

StatusOr<std::vector<cavelle::CvAttachmentItem>> ParseAttachments(std::string_view text) {
  // The cap itself is already too long: 65535 bytes is the longest answer read. ReadAnswer stops
  // at the same bound.
  if (text.size() >= kAnswerMaxBytes) return Status::Error("parse attachments", "answer", EMSGSIZE);
  StatusOr<KvJsonValue> json = KvJsonParse(text);
  if (!json) return json.status();
  const KvJsonValue* list =
      json->isObject() && json->members().size() == 1 ? json->member(kAttachmentsKey) : nullptr;
  if (list == nullptr || list->type() != KvJsonValue::Type::kArray)
    return Malformed("not an attachment list");
  // 64 elements pass and 65 fail, before any of them is converted.
  if (list->elements().size() > kAnswerMaxAttachments)
    return Status::Error("parse attachments", "answer", EMSGSIZE);
  std::vector<cavelle::CvAttachmentItem> attachments;
  for (const KvJsonValue& element : list->elements()) {
    std::optional<cavelle::CvAttachmentItem> item = ReadAttachment(element);
    // The size so far is the zero-based index of the element refused, so a bad third one is
    // reported as "attachment 2".
    if (!item) return Malformed("attachment " + std::to_string(attachments.size()));
    attachments.push_back(std::move(*item));
  }
  return attachments;
}

}  // namespace cavellehost

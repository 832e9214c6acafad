// How a plug-in's answer travels from its process to the host: one JSON
// object, {"attachments":[{"path":..,"shouldCompress":..,"deleteOnAttach":..}]}.
// The host reads it from a process that has run a plug-in on a user's data,
// so the reader takes it as hostile: bounded in size and count, exactly this
// shape, nothing else accepted.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cavelle/CvAttachmentItem.h"
#include "platform/sys/StatusOr.h"

namespace cavelle {

// The most a host reads; an answer this long or longer is refused.
inline constexpr std::size_t kCvAttachmentsMaxBytes = 64 * 1024;
inline constexpr std::size_t kCvAttachmentsMaxCount = 64;

std::string EncodeAttachments(const std::vector<CvAttachmentItem>& attachments);

// The attachments of an answer. Fails with EMSGSIZE beyond the caps, EINVAL
// for anything that is not exactly the shape above: another key, a key twice
// or missing, a value of another type, a path that is empty or holds a NUL,
// malformed JSON or text after it.
StatusOr<std::vector<CvAttachmentItem>> ParseAttachments(std::string_view text);

}  // namespace cavelle

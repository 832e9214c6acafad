// How a plug-in's attachments travel from the host's child, where the plug-in
// ran, back to the host: one JSON object,
// {"attachments":[{"path":..,"shouldCompress":..,"deleteOnAttach":..}]}.
// The child has run a plug-in on a user's data, so the host takes the answer
// as hostile: bounded in size and count, exactly this shape, nothing else
// accepted.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cavelle/CvAttachmentItem.h"
#include "platform/sys/StatusOr.h"

namespace cavellehost {

// The most the host reads; an answer this long or longer is refused.
inline constexpr std::size_t kAnswerMaxBytes = 64 * 1024;
inline constexpr std::size_t kAnswerMaxAttachments = 64;

std::string EncodeAttachments(const std::vector<cavelle::CvAttachmentItem>& attachments);

// The attachments of an answer. Fails with EMSGSIZE beyond the caps, EINVAL
// for anything that is not the shape above: malformed JSON (the reader of
// outside JSON refuses what is not valid UTF-8), another key, a key missing,
// a value of another type, a path that is empty or holds a NUL.
StatusOr<std::vector<cavelle::CvAttachmentItem>> ParseAttachments(std::string_view text);

}  // namespace cavellehost

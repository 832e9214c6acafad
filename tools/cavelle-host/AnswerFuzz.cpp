// The host reads this answer from a child that ran a plug-in on a user's
// data: whatever arrives must be refused or read back exactly as encoded.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/sys/Check.h"
#include "tools/cavelle-host/Answer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  StatusOr<std::vector<cavelle::CvAttachmentItem>> attachments = cavellehost::ParseAttachments(text);
  if (!attachments) return 0;
  StatusOr<std::vector<cavelle::CvAttachmentItem>> again =
      cavellehost::ParseAttachments(cavellehost::EncodeAttachments(*attachments));
  HV_CHECK(again.ok() && *again == *attachments, "an accepted answer does not read back as itself");
  return 0;
}

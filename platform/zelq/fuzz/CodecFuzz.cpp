// Feeds arbitrary bytes, with a few real descriptors beside them, to the
// message decoder. Nothing may read out of bounds or leak a descriptor, and
// whatever decodes must encode again to the same bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/zelq/Codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte says how many descriptors arrived with the frame.
  std::size_t count = data[0] % (zelq::kMaxFrameDescriptors + 2);
  std::vector<ScopedFd> descriptors;
  for (std::size_t i = 0; i < count; ++i) descriptors.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  std::span<const std::uint8_t> bytes(data + 1, size - 1);
  StatusOr<zelq::Frame> frame = zelq::DecodeFrame(bytes, std::move(descriptors));
  if (!frame) return 0;
  StatusOr<zelq::EncodedFrame> again = zelq::EncodeFrame(*frame);
  if (!again) std::abort();
  if (again->bytes.size() != bytes.size() || !std::equal(bytes.begin(), bytes.end(), again->bytes.begin())) {
    std::abort();
  }
  return 0;
}

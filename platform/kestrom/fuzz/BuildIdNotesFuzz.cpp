// Feeds arbitrary bytes to the reader of raw build-id notes, as a notes file
// under /sys could hold them: nothing may be read outside the block, and a
// build-id found lies within it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "platform/kestrom/ElfFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<kestrom::BuildId> id = kestrom::BuildIdInNotes(data, size);
  if (id && (id->empty() || id->size() > size)) std::abort();
  return 0;
}

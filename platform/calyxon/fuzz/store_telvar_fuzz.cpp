// The telvar feeding of the sample store on arbitrary bytes: it must refuse
// or accept without faults, and whatever it accepted must survive the binary
// format.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/calyxon/KvBinaryFormat.h"
#include "platform/calyxon/KvSampleStore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto store = KvSampleStore::createForFileParsing();
  bool separate = size > 0 && (data[0] & 1) != 0;
  if (!store->addTelvarKestroms({data, size}, separate).ok()) return 0;
  store->postprocess();
  for (const auto& [pid, task] : store->tasksByPid()) {
    (void)task->name();
    (void)task->mainBinary();
    for (const auto& thread : task->threads()) {
      auto lock = store->lock();
      for (const KvThreadState& state : thread->states()) {
        if (state.userStack && !state.userStack->frames.empty())
          (void)task->imageForAddress(state.userStack->frames[0]);
      }
    }
  }
  std::vector<std::uint8_t> block = KvBinaryFormat::Encode(*store);
  std::size_t length = 0;
  auto loaded = KvBinaryFormat::DecodeBlock(block, &length);
  if (!loaded || length != block.size() || loaded->numSamples() != store->numSamples()) std::abort();
  return 0;
}

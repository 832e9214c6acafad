// Feeds arbitrary bytes to every entry of the telvar reader. Whatever the
// input, nothing may read out of bounds, and what decodes must agree with
// the framing-only split.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/kestrom/Telvar.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint32_t type = 0;
  (void)telvar::PeekFirstItem(data, size, &type);

  telvar::Reader reader(data, size);
  telvar::Item item;
  while (reader.next(item)) {
    (void)telvar::DecodeCaptureHeader(item);
    (void)telvar::DecodeProcess(item);
    (void)telvar::DecodeProcessIo(item);
    (void)telvar::DecodeImage(item);
    (void)telvar::DecodeThread(item);
    (void)telvar::DecodeUserStack(item);
    (void)telvar::DecodeKernelStack(item);
    (void)telvar::DecodeThreadUnchanged(item);
  }

  auto extents = telvar::SplitKestroms(data, size);
  auto decoded = telvar::DecodeKestroms(data, size);
  // A buffer that decodes is also well framed, container for container.
  if (decoded && (!extents || decoded->size() != extents->size())) std::abort();

  // Re-encoding what decoded must decode to the same shape.
  if (decoded) {
    std::vector<std::uint8_t> again;
    telvar::Writer writer(again);
    for (const telvar::Kestrom& kestrom : *decoded) {
      writer.beginKestrom(kestrom.header);
      for (const auto& image : kestrom.kernelImages) writer.addKernelImage(image);
      for (const auto& process : kestrom.processes) {
        writer.addProcess(process.record);
        if (process.io) writer.addProcessIo(*process.io);
        for (const auto& image : process.images) writer.addImage(image);
        for (const auto& thread : process.threads) {
          if (thread.unchanged) {
            writer.addThreadUnchanged(thread.record.tid);
            continue;
          }
          writer.addThread(thread.record);
          if (thread.hasUserStack) writer.addUserStack(thread.userStack, thread.userStackStop);
          writer.addKernelStack(thread.kernelStack);
        }
      }
      writer.endKestrom();
    }
    auto redecoded = telvar::DecodeKestroms(again.data(), again.size());
    if (!redecoded || redecoded->size() != decoded->size()) std::abort();
  }
  return 0;
}

// Feeding the store from telvar kestrom containers: the containers are
// decoded (bounds-checked) into plain captures first, so a malformed buffer
// is refused before anything is added.
#include <cerrno>
#include <cstring>

#include "platform/calyxon/KvSampleStore.h"
#include "platform/kestrom/Telvar.h"

namespace {

KvThreadRunState RunStateFromLetter(char state) {
  switch (state) {
    case 'R':
      return KvThreadRunState::kRunning;
    case 'S':
      return KvThreadRunState::kSleeping;
    case 'D':
      return KvThreadRunState::kUninterruptible;
    case 'T':
    case 't':
      return KvThreadRunState::kStopped;
    case 'Z':
    case 'X':
      return KvThreadRunState::kZombie;
    case 'I':
      return KvThreadRunState::kIdle;
    case 'P':
    case 'W':
    case 'K':
      return KvThreadRunState::kSleeping;
    default:
      return KvThreadRunState::kUnknown;
  }
}

KvUnwindStop UnwindStopFrom(telvar::UnwindStop stop) {
  switch (stop) {
    case telvar::UnwindStop::kComplete:
      return KvUnwindStop::kComplete;
    case telvar::UnwindStop::kTruncated:
      return KvUnwindStop::kTruncated;
    case telvar::UnwindStop::kUnwindError:
      return KvUnwindStop::kError;
    default:
      return KvUnwindStop::kNotStopped;
  }
}

std::uint8_t Clamp8(std::int64_t value, std::int64_t high) {
  if (value < 0) return 0;
  return static_cast<std::uint8_t>(value > high ? high : value);
}

KvCapturedImage ImageFrom(const telvar::ImageRecord& record) {
  KvCapturedImage image;
  KvUuid::Bytes bytes;
  std::memcpy(bytes.data(), record.uuid, bytes.size());
  image.uuid = KvUuid(bytes);
  image.path = record.path;
  image.loadAddress = record.baseAddress;
  image.size = record.endAddress > record.baseAddress ? record.endAddress - record.baseAddress : 0;
  image.loadBias = record.loadBias;
  image.textAddress = record.textAddress;
  image.textSize = record.textSize;
  image.isKernel = (record.flags & (telvar::kImageIsKernel | telvar::kImageIsModule)) != 0;
  return image;
}

KvSampleCapture CaptureFrom(const telvar::Kestrom& kestrom) {
  KvSampleCapture capture;
  const telvar::CaptureHeader& header = kestrom.header;
  capture.machAbsTime = header.machAbsoluteNs;
  capture.machContTime = header.machContinuousNs;
  capture.wallTime = header.wallUnixNs != 0 ? telvar::WallSeconds2001(header.wallUnixNs) : 0;
  for (const telvar::ImageRecord& record : kestrom.kernelImages)
    capture.kernelImages.push_back(ImageFrom(record));
  capture.tasks.reserve(kestrom.processes.size());
  for (const telvar::Process& process : kestrom.processes) {
    const telvar::ProcessRecord& record = process.record;
    KvCapturedTask task;
    task.pid = record.pid;
    task.parentPid = record.parentPid;
    task.uid = record.uid;
    task.commandName = record.name;
    task.executablePath = record.executablePath;
    // The start is on the boot-time clock; carry it to wall time through the capture's own pair.
    if (record.startTimeNs != 0 && header.wallUnixNs != 0 && header.machContinuousNs >= record.startTimeNs) {
      task.startTime =
          capture.wallTime - static_cast<double>(header.machContinuousNs - record.startTimeNs) / 1e9;
    }
    task.startBootTimeNs = record.startTimeNs;
    task.execCount = record.execCount;
    task.suspended = (record.flags & telvar::kProcessSuspended) != 0;
    if (record.flags & telvar::kProcessHasCoalition) task.coalitionId = record.coalitionId;
    // A delta capture leaves out the images of a process none of whose
    // threads ran: they are those of its reference capture, which the task
    // already holds (or, never captured here, the load info cached for it).
    // So this capture recorded none, rather than an empty list.
    bool imagesUnchanged = (record.flags & telvar::kProcessImagesUnchanged) != 0;
    task.hasLoadInfo = !process.images.empty() || (!imagesUnchanged && (header.captureFlags & 0x2) != 0);
    for (const telvar::ImageRecord& image : process.images) task.images.push_back(ImageFrom(image));
    task.threads.reserve(process.threads.size());
    for (const telvar::Thread& source : process.threads) {
      KvCapturedThread thread;
      thread.tid = source.record.tid;
      thread.unchanged = source.unchanged;
      if (!source.unchanged) {
        const telvar::ThreadRecord& t = source.record;
        thread.name = t.name;
        thread.runState = RunStateFromLetter(t.state);
        thread.schedPolicy = Clamp8(t.policy, 255);
        thread.priority = Clamp8(t.priority, 127);
        // The base priority ignores boosts; the inputs come from the buffer, so
        // keep them within what the kernel can report before mapping them.
        int nice = t.nice < -20 ? -20 : (t.nice > 19 ? 19 : t.nice);
        int rtPriority = t.rtPriority > 99 ? 99 : static_cast<int>(t.rtPriority);
        thread.basePriority = Clamp8(telvar::PriorityFromScheduling(t.policy, nice, rtPriority), 127);
        thread.cpu = t.lastCpu;
        thread.userTimeNs = t.userTimeNs;
        thread.systemTimeNs = t.systemTimeNs;
        thread.waitChannel = t.waitChannel;
        thread.userStackStop =
            source.hasUserStack ? UnwindStopFrom(source.userStackStop) : KvUnwindStop::kNotStopped;
        thread.userFrames = source.userStack;
        bool named = false;
        for (const telvar::KernelFrame& frame : source.kernelStack) {
          thread.kernelFrames.push_back(frame.address);
          named = named || !frame.symbol.empty();
        }
        if (named) {
          for (const telvar::KernelFrame& frame : source.kernelStack) {
            thread.kernelSymbols.push_back(frame.symbol);
            thread.kernelSymbolOffsets.push_back(frame.offset);
          }
        }
      }
      task.threads.push_back(std::move(thread));
    }
    capture.tasks.push_back(std::move(task));
  }
  return capture;
}

}  // namespace

Status KvSampleStore::addTelvarKestroms(std::span<const std::uint8_t> data,
                                        bool createSeparateSamplePerKestrom) {
  if (data.empty()) return Status::Ok();
  StatusOr<std::vector<telvar::Kestrom>> kestroms = telvar::DecodeKestroms(data.data(), data.size());
  if (!kestroms) return kestroms.status();
  std::vector<KvSampleCapture> captures;
  captures.reserve(kestroms->size());
  for (const telvar::Kestrom& kestrom : *kestroms) captures.push_back(CaptureFrom(kestrom));
  // Telvar time stamps are nanoseconds whatever timebase the store describes.
  return addCaptures(captures, createSeparateSamplePerKestrom, KvMachTimebase{1, 1});
}

#include "platform/calyxon/KvVemmux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "platform/calyxon/KvBinaryKernel.h"
#include "platform/calyxon/KvSampleCapture.h"
#include "platform/kestrom/ElfFiles.h"
#include "platform/kestrom/Unwinder.h"
#include "platform/sys/ScopedFd.h"

namespace {

constexpr pid_t kKthreaddPid = 2;
constexpr double kUnixTo2001Seconds = 978307200.0;

void SetError(std::optional<KvVemmuxError>* errorOut, int code, std::string description) {
  if (errorOut) *errorOut = KvVemmuxError{code, std::move(description)};
}

std::string SystemError(const char* what, const char* path, int code) {
  return std::string(what) + " " + path + ": " + std::strerror(code);
}

// Opens the path without blocking and without following it into anything but
// a regular file; the size comes from the opened descriptor, so what is
// checked is what is read.
bool OpenRegularFile(const char* path, ScopedFd& fd, std::uint64_t& size,
                     std::optional<KvVemmuxError>* errorOut) {
  fd.reset(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    int code = errno;
    SetError(errorOut, code, SystemError("Unable to open", path, code));
    return false;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    int code = errno;
    SetError(errorOut, code, SystemError("Unable to stat", path, code));
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    SetError(errorOut, EINVAL, std::string(path) + " is not a regular file");
    return false;
  }
  size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

// Reads up to want bytes from offset 0; fewer only at the end of the file.
bool ReadPrefix(int fd, const char* path, std::vector<std::uint8_t>& out, std::uint64_t want,
                std::optional<KvVemmuxError>* errorOut) {
  out.resize(static_cast<std::size_t>(want));
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      SetError(errorOut, code, SystemError("Unable to read", path, code));
      return false;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return true;
}

bool CheckHead(const std::vector<std::uint8_t>& head, const char* path,
               std::optional<KvVemmuxError>* errorOut) {
  Status header = KvPerfDataCheckHeader(head);
  if (header.ok()) return true;
  SetError(errorOut, EINVAL, std::string(path) + ": " + header.subject());
  return false;
}

// Unwinds the copied stacks of a trace with the capture engine's unwinder,
// its modules the files the task had mapped at the sample's time. The
// sessions of the few tasks seen last are kept: samples of one task come in
// runs, and parsing a task's CFI costs far more than one unwind.
class CopiedStackUnwinder {
 public:
  std::vector<std::uint64_t> operator()(const KvPerfDataTask& task, const KvPerfDataCopiedStack& copied) {
    std::vector<std::uint64_t> frames;
    std::optional<kestrom::ThreadRegisters> registers =
        kestrom::RegistersFromPerfSample(copied.registerMask, copied.registers);
    if (!registers) return frames;
    kestrom::UnwindSession* session = sessionFor(task);
    if (session) session->unwindCopiedStack(*registers, copied.stack, &frames);
    return frames;
  }

 private:
  static constexpr std::size_t kKeptSessions = 8;
  struct Kept {
    std::int32_t pid;
    std::uint32_t generation;
    std::size_t images;  // a task that mapped more since needs a new session
    std::unique_ptr<kestrom::UnwindSession> session;
  };

  kestrom::UnwindSession* sessionFor(const KvPerfDataTask& task) {
    for (Kept& kept : kept_) {
      if (kept.pid == task.pid && kept.generation == task.generation && kept.images == task.images.size())
        return kept.session.get();
    }
    std::vector<kestrom::UnwindModule> modules;
    for (const KvPerfDataImage& image : task.images) modules.push_back({image.path, image.loadAddress});
    if (kept_.size() >= kKeptSessions) kept_.erase(kept_.begin());
    kept_.push_back({task.pid, task.generation, task.images.size(),
                     kestrom::UnwindSession::createForCopiedStacks(modules)});
    return kept_.back().session.get();
  }

  std::vector<Kept> kept_;
};

// The whole trace, decoded; warnings go to warningsOut.
std::optional<KvPerfDataTrace> ReadTrace(const char* path, std::vector<std::string>* warningsOut,
                                         std::optional<KvVemmuxError>* errorOut) {
  ScopedFd fd;
  std::uint64_t size = 0;
  if (!OpenRegularFile(path, fd, size, errorOut)) return std::nullopt;
  if (size > kKvPerfDataMaxFileSize) {
    SetError(errorOut, EFBIG,
             std::string(path) + " is larger than the " + std::to_string(kKvPerfDataMaxFileSize >> 20) +
                 " MiB a trace may have");
    return std::nullopt;
  }
  // The header first, so a large file of another kind is not read whole.
  std::vector<std::uint8_t> bytes;
  if (!ReadPrefix(fd.get(), path, bytes, std::min<std::uint64_t>(size, kKvPerfDataHeaderSize), errorOut)) {
    return std::nullopt;
  }
  if (!CheckHead(bytes, path, errorOut)) return std::nullopt;
  if (!ReadPrefix(fd.get(), path, bytes, size, errorOut)) return std::nullopt;
  auto unwinder = std::make_shared<CopiedStackUnwinder>();
  StatusOr<KvPerfDataTrace> trace =
      KvPerfDataParse(bytes, [unwinder](const KvPerfDataTask& task, const KvPerfDataCopiedStack& copied) {
        return (*unwinder)(task, copied);
      });
  if (!trace) {
    SetError(errorOut, EINVAL,
             "Malformed perf.data file " + std::string(path) + ": " + trace.status().subject());
    return std::nullopt;
  }
  if (warningsOut) warningsOut->insert(warningsOut->end(), trace->warnings.begin(), trace->warnings.end());
  return std::move(*trace);
}

// The program's own file: the mapping named like its command (the kernel cuts
// command names at 15 characters), else the first executable mapping seen
// after its exec. Events of several CPUs need not arrive in time order, so
// the first mapping after the exec record can be the loader's.
std::string ExecutablePathOf(const KvPerfDataTask& task) {
  if (!task.commandName.empty()) {
    for (const KvPerfDataImage& image : task.images) {
      if (KvLastPathComponent(image.path).starts_with(task.commandName)) return image.path;
    }
  }
  return task.executablePath;
}

// An image the trace gives no build-id for (a compressed recording keeps
// none) is named by the file at its path while that is still the file that
// was mapped (the same inode): by its own build-id, or as every capture
// names a file without one, by its identity. Else it stays unnamed.
std::optional<KvUuid> IdentityOf(const KvPerfDataImage& image) {
  if (image.isKernel || image.path.empty() || image.path[0] != '/') return std::nullopt;
  ScopedFd fd(::open(image.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (image.inode != 0 && static_cast<std::uint64_t>(st.st_ino) != image.inode) return std::nullopt;
  kestrom::ElfPtr elf = kestrom::ElfOfFile(fd.get());
  if (std::optional<kestrom::BuildId> buildId = kestrom::BuildIdOfElf(elf.get())) {
    if (std::optional<KvUuid> uuid = KvUuid::FromBuildId(buildId->data(), buildId->size())) return uuid;
  }
  return KvUuid::FromFileIdentity(image.path, st);
}

KvCapturedImage CapturedImage(const KvPerfDataImage& image) {
  KvCapturedImage captured;
  if (image.uuid) {
    captured.uuid = *image.uuid;
  } else if (std::optional<KvUuid> identity = IdentityOf(image)) {
    captured.uuid = *identity;
  }
  captured.path = image.path;
  captured.loadAddress = image.loadAddress;
  captured.size = image.size;
  captured.textAddress = image.textAddress;
  captured.textSize = image.textSize;
  captured.isKernel = image.isKernel;
  return captured;
}

}  // namespace

bool KvVemmux::canOpenFileAsVemmuxFile(const char* path, std::optional<KvVemmuxError>* errorOut) {
  ScopedFd fd;
  std::uint64_t size = 0;
  if (!OpenRegularFile(path, fd, size, errorOut)) return false;
  std::vector<std::uint8_t> head;
  if (!ReadPrefix(fd.get(), path, head, std::min<std::uint64_t>(size, kKvPerfDataHeaderSize), errorOut))
    return false;
  return CheckHead(head, path, errorOut);
}

bool KvVemmux::parseVemmuxFile(KvSampleStore& store, const char* path, std::vector<std::string>* warningsOut,
                               std::optional<KvVemmuxError>* errorOut) {
  std::optional<KvPerfDataTrace> trace = ReadTrace(path, warningsOut, errorOut);
  if (!trace) return false;
  // An empty report would pass for a run that saw nothing happen.
  if (trace->samples.empty()) {
    SetError(errorOut, ENODATA, std::string(path) + " holds no samples");
    return false;
  }
  if (Status status = KvAddPerfDataTraceToStore(store, *trace); !status.ok()) {
    SetError(errorOut, status.error(),
             "Unable to add the samples of " + std::string(path) + ": " + status.describe());
    return false;
  }
  return true;
}

bool KvVemmux::parseKestromsFromVemmuxFile(KvSampleStore& store, const char* path,
                                           std::vector<std::string>* warningsOut,
                                           std::optional<KvVemmuxError>* errorOut) {
  (void)store;
  if (!ReadTrace(path, warningsOut, errorOut)) return false;
  SetError(errorOut, ENODATA,
           std::string(path) + " holds no kestroms (a perf.data trace records event samples only)");
  return false;
}

Status KvAddPerfDataTraceToStore(KvSampleStore& store, const KvPerfDataTrace& trace) {
  // Kernel threads are the kernel's, whatever pid the trace gives them.
  // Samples taken outside any task (pid -1) are the kernel's too.
  auto isKernel = [](const KvPerfDataSample& sample, const KvPerfDataTask* task) {
    if (sample.pid < 0 || sample.pid == kKthreaddPid) return true;
    return task != nullptr && task->parentPid == kKthreaddPid;
  };

  std::vector<KvCapturedImage> kernelImages;
  for (const KvPerfDataImage& image : trace.kernelImages) kernelImages.push_back(CapturedImage(image));

  std::vector<KvSampleCapture> captures;
  captures.reserve(trace.samples.size());
  std::vector<bool> imagesGiven(trace.tasks.size());
  // A thread's CPU time so far: the periods of its samples of events that
  // count CPU time, which is all a trace records of it.
  // (One event only: two clocks sampled together would count it twice.)
  std::map<std::pair<std::size_t, std::uint32_t>, std::uint64_t> cpuTimeNs;
  std::optional<std::uint32_t> cpuTimeEvent;
  for (std::uint32_t i = 0; i < trace.events.size() && !cpuTimeEvent; ++i) {
    if (KvPerfDataEventCountsCpuTime(trace.events[i])) cpuTimeEvent = i;
  }
  for (const KvPerfDataSample& sample : trace.samples) {
    KvSampleCapture capture;
    capture.machAbsTime = sample.time;
    if (trace.clock && sample.time != 0) {
      // Dated by the trace's clock data: seconds since 2001, as captures are.
      double offset = static_cast<double>(sample.time) - static_cast<double>(trace.clock->traceClockNs);
      capture.wallTime = (static_cast<double>(trace.clock->wallUnixNs) + offset) / 1e9 - kUnixTo2001Seconds;
    }
    if (captures.empty()) capture.kernelImages = kernelImages;
    const KvPerfDataTask* source =
        sample.task && *sample.task < trace.tasks.size() ? &trace.tasks[*sample.task] : nullptr;
    KvCapturedTask task;
    task.pid = isKernel(sample, source) ? 0 : sample.pid;
    if (task.pid == 0) {
      task.commandName = kKvKernelImageName;
    } else if (source) {
      task.parentPid = source->parentPid;
      task.commandName = source->commandName;
      task.executablePath = ExecutablePathOf(*source);
      // Each program the pid ran is a task of its own in the store.
      task.execCount = source->generation;
      // The images are the task's for its whole life; say them once.
      if (!imagesGiven[*sample.task]) {
        imagesGiven[*sample.task] = true;
        task.hasLoadInfo = true;
        for (const KvPerfDataImage& image : source->images) task.images.push_back(CapturedImage(image));
      }
    }
    KvCapturedThread thread;
    thread.tid = sample.tid;
    if (source) {
      if (auto named = source->threads.find(sample.tid); named != source->threads.end())
        thread.name = named->second.name;
    }
    thread.runState = KvThreadRunState::kRunning;  // a sample fires on the CPU the thread runs on
    thread.cpu = sample.cpu;
    // A trace records no priorities; CPU time only with an event that counts it.
    thread.unknownFacts = kKvUnknownPriority | (cpuTimeEvent ? 0 : kKvUnknownCpuTime);
    if (sample.eventIndex == cpuTimeEvent) {
      std::uint64_t& used = cpuTimeNs[{sample.task.value_or(trace.tasks.size()), sample.tid}];
      used += sample.period;
      thread.userTimeNs = used;
    }
    thread.userStackStop = sample.userFrames.empty() ? KvUnwindStop::kNotStopped : KvUnwindStop::kComplete;
    thread.userFrames = sample.userFrames;
    thread.kernelFrames = sample.kernelFrames;
    task.threads.push_back(std::move(thread));
    capture.tasks.push_back(std::move(task));
    captures.push_back(std::move(capture));
  }
  Status added = store.addSampleCaptures(captures, true);
  if (added.ok() && trace.lostSamples != 0) {
    std::vector<std::string> notes = store.dataNotes();
    notes.push_back("the trace lost " + KvPerfDataLostShare(trace));
    store.setDataNotes(std::move(notes));
  }
  return added;
}

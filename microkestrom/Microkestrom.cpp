/*
 * Reads microkestrom records into a KvSampleStore and turns the store into a printed or filed
 * report, or has the collector write its records to a file. HandleMicrokestroms chooses the route
 * from the request: a datastore on disk, a save, or a live read from the collector. Both reading
 * routes pass their bytes through ParseMicrokestrom and call postprocess once the parsing is over.
 * DoMicrokestromsOnly drives a report: it decides which processes to read, gets the store, checks
 * that it holds the target, sets event details and print options, and then emits. In a live read
 * the store belongs to a private serial queue until the waiter has finished or given up.
 */
#include "microkestrom/Microkestrom.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

#include "core/Assert.h"
#include "core/GlobalPreferences.h"
#include "core/HvTelvarKestromFile.h"
#include "core/Log.h"
#include "core/MonitoringConditions.h"
#include "core/ReportFile.h"
#include "core/RuntimeHelpers.h"
#include "core/SafeOpen.h"
#include "microkestrom/Reporting.h"
#include "platform/calyxon/KvAuxiliaryData.h"
#include "platform/calyxon/KvBinary.h"
#include "platform/calyxon/KvFormattedBytes.h"
#include "platform/calyxon/KvSamplePrinter.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/lorntag/KxaSettings.h"
#include "platform/qorrin/QorrinClient.h"
#include "platform/sys/Bundle.h"
#include "platform/sys/ProcessInfo.h"
#include "platform/sys/ScopedFd.h"

namespace {

constexpr const char* kParsingQueueLabel = "com.quennet.halvork.microkestrom_parsing";
constexpr std::uint64_t kStepBytes = 0xA00000;  // 10 MiB

// Parse states of a live read.
constexpr int kNothingHandled = 0;
// Progress since the waiter last looked; the waiter puts it back to kNothingHandled after a slice
// that saw some.
constexpr int kChunkHandled = 1;
// Final: once this is set, later deliveries are dropped and the store is left alone.
constexpr int kTimedOut = 2;

// Shared by the whole process, so the late-chunk message appears at most once however many reads
// time out.
std::atomic<bool> gLoggedLateChunk{false};

// Adds to the running count, since one read can report several pieces; null statistics mean that
// nobody is counting.
void AddNotMicrokestroms(KvMicrokestromStatistics* statistics, std::uint64_t bytes) {
  if (statistics) statistics->setBytes_not_microkestroms(statistics->bytes_not_microkestroms() + bytes);
}

// A datastore is a file someone named: only a regular one is read, so a
// FIFO or a device can neither block the read nor stream without end.
ScopedFd OpenRegularFile(const char* path) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before its type could
  // be checked.
  ScopedFd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return fd;
  // The open descriptor is examined, not the path, so the file that is checked is the file that
  // will be read even if the name is moved meanwhile.
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return ScopedFd();
  if (!S_ISREG(st.st_mode)) {
    // Callers report errno, and a successful fstat gives them none for a wrong file type.
    errno = EINVAL;
    return ScopedFd();
  }
  // Non-blocking mode was needed for the open alone; the reads that follow expect ordinary
  // blocking behaviour.
  int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return ScopedFd();
  return fd;
}

// Null, invalid or zero fields of the request mean "not known" and leave the store's own values in
// place.
void SetUpStore(KvSampleStore& store, const MicrokestromReadRequest& request) {
  if (request.machineArchitecture) store.setMachineArchitecture(std::string(request.machineArchitecture));
  if (request.machTimebase && request.machTimebase->isValid()) store.setMachTimebase(*request.machTimebase);
  if (request.hwPageSize != 0) store.setHwPageSize(request.hwPageSize);
  if (request.vmPageSize != 0) store.setVmPageSize(request.vmPageSize);
  HvApplyReaderGatheringOptions(
      store, "Avoiding inspecting live processes for microkestrom report due to audio running");
}

// The live flag decides the kind of store even when the records come from a datastore, because
// ReadDatastore uses this function too.
std::shared_ptr<KvSampleStore> CreateStore(const MicrokestromReadRequest& request) {
  std::shared_ptr<KvSampleStore> store;
  if (request.allowLive) {
    store = KvSampleStore::createForLiveSampling();
    store->setShouldGatherModrelStat(false);
  } else {
    store = KvSampleStore::createForFileParsing();
  }
  SetUpStore(*store, request);
  return store;
}

// Null means that the file could not be opened or positioned. A file with unusable content still
// gives a store, possibly an empty one, which the caller has to check for.
std::shared_ptr<KvSampleStore> ReadDatastore(const MicrokestromReadRequest& request) {
  const char* path = request.datastorePath;
  ScopedFd fd = OpenRegularFile(path);
  if (!fd.valid()) {
    // Copied at once, because a later call may overwrite errno before it is formatted.
    int error = errno;
    Log(LogLevel::kError, "Unable to open %s: %d (%s)", path, error, std::strerror(error));
    return nullptr;
  }
  // Must come before gzdopen, which starts reading at the descriptor's current position.
  if (request.datastoreOffset != 0 && lseek(fd.get(), request.datastoreOffset, SEEK_SET) < 0) {
    int error = errno;
    Log(LogLevel::kError, "Unable to seek %s to offset %lld: %d (%s)", path,
        static_cast<long long>(request.datastoreOffset), error, std::strerror(error));
    return nullptr;
  }
  // The reader also passes through data that is not gzip-compressed, so a plain datastore takes
  // the same path. If this fails, the descriptor still belongs to fd and is closed by it.
  gzFile gz = gzdopen(fd.get(), "r");
  if (!gz) {
    int error = errno;
    Log(LogLevel::kError, "Unable to gzdopen datastore file %s: %d (%s)", path, error, std::strerror(error));
    return nullptr;
  }
  (void)fd.release();  // the reader owns it now
  std::shared_ptr<KvSampleStore> store = CreateStore(request);
  // The false flag selects the gzip branch; the empty span before it is ignored.
  ParseMicrokestrom(*store, gz, {}, false, request.types, request.pid, request.tid, request.statistics,
                    request.startTime, request.endTime);
  gzclose(gz);
  // Runs after the last record is in, since it works on the store as a whole.
  store->postprocess();
  return store;
}

MicrokestromSaveOutcome SaveToDatastore(const MicrokestromReadRequest& request) {
  const char* path = request.datastorePath;
  // The datastore holds every process's stacks, which only root may read live.
  ScopedFd fd(SafeOpen(path, O_WRONLY | O_CREAT | O_TRUNC, geteuid(), 0600));
  if (!fd.valid()) {
    int error = errno;
    Log(LogLevel::kError, "Unable to open datastore file %s: %d (%s)", path, error, std::strerror(error));
    return MicrokestromSaveOutcome::kCannotCreate;
  }
  if (request.datastoreOffset != 0 && lseek(fd.get(), request.datastoreOffset, SEEK_SET) < 0) {
    int error = errno;
    Log(LogLevel::kError, "Unable to seek %s to offset %lld: %d (%s)", path,
        static_cast<long long>(request.datastoreOffset), error, std::strerror(error));
    if (!request.report) return MicrokestromSaveOutcome::kCannotCreate;
  }
  // The pid of -1 leaves the process out of the query, so the saved file covers every process even
  // when the request names one.
  zelq::Dictionary dictionary = MicrokestromRequestDictionary(request.startTime, -1);
  // The error comes back as the return value, so errno is not consulted here.
  int error = qorrin::Library::current()->copyMicrokestromsToFile(dictionary, fd.get());
  fd.reset();
  if (error != 0) {
    Log(LogLevel::kError, "Unable to save microkestroms to %s: %d (%s)", path, error, std::strerror(error));
    // What the collector wrote before it failed is no datastore anyone can trust.
    (void)unlink(path);
    return MicrokestromSaveOutcome::kCollectorFailed;
  }
  return MicrokestromSaveOutcome::kSaved;
}

// The cells one live read shares between its waiter, the delivery and the
// private queue; touched only on the queue.
struct LiveRead {
  // Tells the waiter whether anything arrived during the slice that just ended, and tells the
  // delivery whether the waiter has left.
  int parseState = kNothingHandled;
  // Written by the finishing delivery before it signals; it stays zero when the read times out.
  std::int64_t error = 0;
  // Marks that the waiter gave up; a normal finish is told through the semaphore instead.
  bool done = false;
};

// The collector delivers chunks asynchronously while this function waits in slices, and a slice
// with progress earns another. With a slice of 30 seconds and chunks at 10 and 40 seconds, the
// checks at 30 and 60 seconds both see progress and the one at 90 seconds gives up. Neither a
// time-out nor a collector error discards the records parsed so far: the store is returned anyway,
// so an empty one is possible.
std::shared_ptr<KvSampleStore> ReadLive(const MicrokestromReadRequest& request) {
  HV_ASSERT(request.report, "%s: Didn't already return without report option", "report");
  std::shared_ptr<KvSampleStore> store = CreateStore(request);
  auto state = std::make_shared<LiveRead>();
  auto semaphore = dispatch::Semaphore::create(0);
  zelq::Dictionary dictionary = MicrokestromRequestDictionary(request.startTime, request.pid);
  auto queue = dispatch::Queue::createSerial(kParsingQueueLabel, dispatch::CurrentQos());
  // The delivery can run after this function has returned, so it holds its own copy of the request
  // and shared owners of the rest, not references to this stack frame.
  const MicrokestromReadRequest copy = request;

  auto delivery = [state, semaphore, queue, store, copy](bool finished, const zelq::Data* chunk,
                                                         int error) mutable {
    // A reset connection delivers nothing: the waiter's own time-out ends the read.
    if (error != ECONNRESET) {
      // Synchronous, so the chunk is parsed before the delivery returns and its bytes need not
      // outlive the call.
      queue->sync([&] {
        if (state->parseState == kTimedOut) {
          if (!gLoggedLateChunk.exchange(true))
            Log(LogLevel::kDebug, "Already timed out, not parsing qorrin microkestroms");
          return;
        }
        // Set even when the delivery carries no chunk: any answer counts as a sign of life.
        state->parseState = kChunkHandled;
        if (chunk) {
          ParseMicrokestrom(*store, nullptr, *chunk, true, copy.types, copy.pid, copy.tid, copy.statistics,
                            copy.startTime, copy.endTime);
        }
        if (finished) {
          // Stored before the signal, so the waiter finds it once it wakes.
          state->error = error;
          semaphore->signal();
        }
      });
    }
    // The last delivery gives up its references, so a collector that keeps the callback does not
    // keep the store and the queue alive with it. This is why the lambda is mutable.
    if (finished) {
      queue.reset();
      semaphore.reset();
      store.reset();
    }
  };
  qorrin::Library::current()->getMicrokestroms(dictionary, request.types, std::move(delivery));

  const auto slice = std::chrono::duration_cast<std::chrono::seconds>(request.waitSlice);
  // Used in the log messages alone. The cast drops fractions, so a slice of 2500 ms is reported as
  // 2 seconds while the wait itself keeps its full length.
  const int sliceSeconds = static_cast<int>(std::max<std::int64_t>(slice.count(), 0));
  for (;;) {
    if (semaphore->wait(dispatch::After(request.waitSlice))) break;
    // The decision is taken on the queue, so it cannot fall in the middle of a chunk: the chunk is
    // either parsed before this check and counts as progress, or comes after it.
    queue->sync([&] {
      if (state->parseState != kNothingHandled) {
        // Cleared so that the next slice has to show progress of its own; otherwise one early
        // chunk would keep the wait going for ever.
        state->parseState = kNothingHandled;
        Log(LogLevel::kDefault,
            "Timed out qorrin microkestroms after %d seconds, but it's parsing, so waiting a bit longer",
            sliceSeconds);
        return;
      }
      // From here on a delivery sees this state and returns before touching the store, which lets
      // the waiter postprocess it.
      state->parseState = kTimedOut;
      state->done = true;
      Log(LogLevel::kError, "Timed out waiting for qorrin microkestroms after %d seconds", sliceSeconds);
    });
    if (state->done) break;
  }
  std::int64_t error = 0;
  queue->sync([&] { error = state->error; });
  // Logged but not fatal, as records delivered before the error may still make a useful report.
  if (error != 0) {
    Log(LogLevel::kError, "Error grabbing microkestroms: %d (%s)", static_cast<int>(error),
        std::strerror(static_cast<int>(error)));
  }
  // Parsing happens only under the queue; wait out a chunk still being parsed.
  std::shared_ptr<KvSampleStore> result;
  queue->sync([&] { result = store; });
  result->postprocess();
  return result;
}

// Searching backwards from position 0 can match at the start alone, so a long text is not scanned.
bool StartsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

// The prefixes end in a slash so that whole directory names must match: "/usr/bin/tool" counts,
// while "/usr/binary/tool" and "/usr/local/bin/tool" do not.
bool IsPlatformPath(const std::string& path) {
  static constexpr const char* kPrefixes[] = {"/bin/",      "/sbin/",        "/usr/bin/",
                                              "/usr/sbin/", "/usr/libexec/", "/System/"};
  if (!StartsWith(path, "/")) return false;
  for (const char* prefix : kPrefixes) {
    if (StartsWith(path, prefix)) return true;
  }
  return false;
}

// What a report of each kind differs in.
struct ReportKind {
  std::uint32_t kind;
  bool resource;   // kinds 5..7: event details, target check, spin-signature stack
  bool stepsNote;  // "10 MB/step"
  bool filed;      // through the crash-log service
  // Null for the filed kinds. It also steers two choices in DoMicrokestromsOnly: a kind with a
  // name may keep bulk symbolication, and a kind without one has its paths sanitized.
  const char* fileName;
};

constexpr ReportKind kReportKinds[] = {
    {DID_CPU_RESOURCE, true, false, true, nullptr},
    {DID_WAKEUPS_RESOURCE, true, false, true, nullptr},
    {DID_DISK_WRITES_RESOURCE, true, true, true, nullptr},
    {DID_QORRIN, false, false, true, nullptr},
    {DID_QORRIN_IO, false, true, true, nullptr},
    {DID_MANUAL_MICROKESTROMS, false, false, false, "Voltrum"},
    {DID_MANUAL_MICROKESTROMS_IO, false, true, false, "IOStats"},
};

// Null for a type that has no row, which DoMicrokestromsOnly treats as a programming error.
const ReportKind* FindReportKind(std::uint32_t kind) {
  for (const ReportKind& row : kReportKinds) {
    if (row.kind == kind) return &row;
  }
  return nullptr;
}

// Logs and gives the return value in one step, so each early exit of DoMicrokestromsOnly reports
// the same condition.
std::uint64_t NoMicrokestroms(pid_t pid) {
  LogPid(LogLevel::kError, pid, "No microkestroms found");
  return HvConditionNoMicrokestroms;
}

// The appended data file: a regular file read whole, never mapped, at most
// kMaxAppendFileBytes.
StatusOr<std::string> ReadAppendFile(const char* path) {
  ScopedFd fd = OpenRegularFile(path);
  if (!fd.valid()) return Status::FromErrno("open", path);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return Status::FromErrno("stat", path);
  // Checked before the allocation, so an oversized file costs no memory; one of exactly the cap is
  // accepted.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxAppendFileBytes) return Status::Error("read", path, EFBIG);
  // The size is fixed here: bytes added to the file later are not read, and the loop below copes
  // with a file that shrinks.
  std::string data(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t at = 0;
  while (at < data.size()) {
    ssize_t n = read(fd.get(), data.data() + at, data.size() - at);
    // A signal interrupted the read before it moved any data, so the same position is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::FromErrno("read", path);
    if (n == 0) break;
    at += static_cast<std::size_t>(n);
  }
  // Cuts off the zero filler when the file ended before the size first seen.
  data.resize(at);
  return data;
}

// Limits the printer to the last seconds of the data; false (after the
// message) when the data gives no end to count back from.
bool TrimToLastSeconds(KvSampleStore& store, KvSamplePrinter& printer, double lastSeconds, pid_t pid) {
  // The clocks are tried in order: continuous, wall, absolute. The first that can express the cut
  // is used, and the others are then estimated from a sample.
  std::shared_ptr<KvTimestamp> end = store.endTime();
  if (!end) {
    LogPid(LogLevel::kError, pid, "-last provided, but unable to get data end time (%lu samples)",
           static_cast<unsigned long>(store.numSamples()));
    return false;
  }
  std::shared_ptr<KvTimestamp> start;
  // Continuous time counts from boot, so the cut must not fall before zero. With the end at 500
  // seconds and 60 asked for, the start is 440; with the end at 50 it would be -10, so the wall
  // clock is tried instead.
  if (end->machContTimeSeconds() != 0 && end->machContTimeSeconds() > lastSeconds) {
    start = KvTimestamp::timestampWithMachAbsTime(0, 0, 0, end->machContTimeSeconds() - lastSeconds, 0);
  } else if (end->wallTime() != 0) {
    start = KvTimestamp::timestampWithWallTime(end->wallTime() - lastSeconds);
  } else if (end->machAbsTimeSeconds() != 0 && end->machAbsTimeSeconds() > lastSeconds) {
    start = KvTimestamp::timestampWithMachAbsTime(0, end->machAbsTimeSeconds() - lastSeconds, 0, 0, 0);
  }
  if (!start) {
    LogPid(LogLevel::kError, pid, "-last provided, but unable to calculate %.0f seconds earlier than %s",
           lastSeconds, end->debugDescription().c_str());
    return false;
  }
  // The start knows just one clock so far. The first sample at or after it, or the data's end when
  // there is none, serves as the reference from which its missing times are worked out.
  std::uint64_t index = store.indexOfFirstSampleOnOrAfterTimestamp(start);
  std::shared_ptr<KvTimestamp> reference =
      index == kKvSampleIndexNotFound ? end : store.sampleTimestampAtIndex(index);
  start->guessMissingTimesBasedOnTimestamp(*reference);
  printer.filterToTimestampRangeStart(start, nullptr);
  return true;
}

// Prints into the stream and closes it; false (after the message) when any
// of it failed.
bool PrintAndClose(KvSamplePrinter& printer, std::FILE* stream, const std::string& path, pid_t pid) {
  printer.printToStream(stream);
  // Cleared so that an old errno is not blamed for this failure. ferror can also report an earlier
  // write error that leaves errno at zero, and EIO stands in for that.
  errno = 0;
  bool ok = std::fflush(stream) == 0 && !std::ferror(stream);
  int error = errno != 0 ? errno : EIO;
  // Runs even after a failed flush, because the stream has to be released either way. Its own
  // error is kept just when nothing failed before it, so the first cause is the one logged.
  if (std::fclose(stream) != 0 && ok) {
    ok = false;
    error = errno != 0 ? errno : EIO;
  }
  if (!ok)
    LogPid(LogLevel::kError, pid, "could not write to file %s: %d (%s)", path.c_str(), error,
           std::strerror(error));
  return ok;
}

bool EmitToFile(KvSamplePrinter& printer, const DoMicrokestromsOnlyArguments& a, const ReportKind& kind) {
  // Only the two manual kinds have a file name; a filed kind reaching this point is a caller's
  // mistake.
  HV_ASSERT(kind.fileName != nullptr, "%s: Bad report type %d",
            "report_type == DID_MANUAL_MICROKESTROMS_IO || report_type == DID_MANUAL_MICROKESTROMS",
            static_cast<int>(a.report_type));
  std::string path;
  ScopedFd fd(OpenUniqueReportFile(a.outputDirectory, kind.fileName, -1, O_WRONLY | O_CREAT | O_TRUNC,
                                   geteuid(), 0644, &path));
  if (!fd.valid()) {
    int error = errno;
    LogPid(LogLevel::kError, a.pid, "could not open log file %s: %d (%s)", path.c_str(), error,
           std::strerror(error));
    return false;
  }
  // On failure the descriptor still belongs to fd, which is why it can be reset below; on success
  // the stream takes it over.
  std::FILE* stream = fdopen(fd.get(), "w");
  if (!stream) {
    int error = errno;
    LogPid(LogLevel::kError, a.pid, "could not fdopen log file %s: %d (%s)", path.c_str(), error,
           std::strerror(error));
    fd.reset();
    LogPid(LogLevel::kError, a.pid, "could not write to file %s: %d (%s)", path.c_str(), error,
           std::strerror(error));
    return false;
  }
  (void)fd.release();  // the stream owns it
  // The success message waits for the close, since buffered output can still fail to reach the
  // disk there.
  if (!PrintAndClose(printer, stream, path, a.pid)) return false;
  LogPid(LogLevel::kDefault, a.pid, "Halvork analysis written to file %s", path.c_str());
  return true;
}

bool EmitToStdout(KvSamplePrinter& printer, pid_t pid) {
  // The stream is flushed but not closed, as standard output belongs to the whole process.
  printer.printToStream(stdout);
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
  int error = errno != 0 ? errno : EIO;
  LogPid(LogLevel::kError, pid, "could not write to file %s: %d (%s)", "stdout", error, std::strerror(error));
  return false;
}

// The read of a stream ends at something that is no record: a record over
// the cap, or data that never held any, is no microkestrom data at all; a
// corrupt record after good ones is said as such, so it is never silent.
void LogInvalidStream(std::int64_t result, bool parsed, std::uint64_t streamOffset) {
  // The offset is that of the first byte not consumed, counted in the uncompressed stream. If the
  // good records take 4096 bytes and the next is corrupt, the message says byte 4096.
  if (result == kKvMicrokestromsOverCap || !parsed) {
    Log(LogLevel::kError, "Data does not contain microkestroms");
  } else {
    Log(LogLevel::kError, "Microkestrom data invalid at byte %llu of the stream, ignoring the rest",
        static_cast<unsigned long long>(streamOffset));
  }
}

}  // namespace

zelq::Dictionary MicrokestromRequestDictionary(double startTime, pid_t pid) {
  zelq::Dictionary dictionary;
  // Zero, a negative value and NaN all fail this test and leave the time out, so the query has no
  // lower limit.
  if (startTime > 0) {
    // Whole seconds are sent, rounded down: a sum of 1000.9 goes out as 1000. The collector may
    // thus return slightly earlier records, and the exact start time is handed to the parser as
    // well.
    double unix = std::trunc(startTime + kKvWallTimeEpochOffset);
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    std::uint64_t seconds = 0;
    // Converting a double that does not fit the integer type is undefined, so the range is tested
    // first. The limit is 2^63 because INT64_MAX itself has no exact double; an infinite start
    // time ends up here and becomes INT64_MAX.
    if (!(unix >= 0) || unix >= kLimit) {
      seconds = unix >= kLimit ? static_cast<std::uint64_t>(INT64_MAX) : 0;
      Log(LogLevel::kError, "Start time %f is out of range, using %llu Unix seconds", startTime,
          static_cast<unsigned long long>(seconds));
    } else {
      seconds = static_cast<std::uint64_t>(unix);
    }
    dictionary.setUint64("time", seconds);
  }
  // Zero and negative pids mean no restriction to one process, so the key is left out.
  if (pid >= 1) dictionary.setUint64("pid", static_cast<std::uint64_t>(pid));
  return dictionary;
}

// Works in one of two modes: a delivered chunk in memory, or a gzip stream read piece by piece. In
// both, addMicrokestromsFromData returns the number of bytes it consumed, zero when no whole
// record fits in what it was given, or a negative value for data that is no record. Nothing is
// returned to the caller; trouble shows in the log and in the statistics.
void ParseMicrokestrom(KvSampleStore& store, void* gzipFile, std::span<const std::uint8_t> bytes,
                       bool haveBytes, std::uint32_t types, pid_t pid, std::uint64_t tid,
                       KvMicrokestromStatistics* statistics, double startTime, double endTime) {
  if (haveBytes) {
    // A delivered chunk is whole records: whatever is left after them is
    // not microkestroms and is counted as such.
    std::size_t at = 0;
    while (at < bytes.size()) {
      std::int64_t used =
          store.addMicrokestromsFromData(bytes.subspan(at), types, startTime, endTime, pid, tid, statistics);
      if (used > 0) {
        at += static_cast<std::size_t>(used);
        continue;
      }
      // A chunk of 100 bytes whose records take 80 adds 20 here. Zero ends the loop like a
      // negative value, because no later chunk completes this one.
      AddNotMicrokestroms(statistics, bytes.size() - at);
      if (used < 0 && at == 0) {
        Log(LogLevel::kError, "Data does not contain microkestroms");
      } else {
        Log(LogLevel::kError, "Microkestrom data invalid after %zu bytes, %zu bytes ignored", at,
            bytes.size() - at);
      }
      break;
    }
    return;
  }
  HV_ASSERT(gzipFile != nullptr, "%s: No tracebuf nor gzfile", "gzfile");
  gzFile gz = static_cast<gzFile>(gzipFile);
  // Begins at a record boundary on every pass: consumed bytes are dropped from the front and a
  // partial record waits there for the next read.
  std::vector<std::uint8_t> buffer(kMicrokestromInitialBuffer, 0);
  std::size_t length = 0;
  std::uint64_t streamOffset = 0;  // of the buffer's first byte
  bool parsed = false;
  bool logged = false;
  for (;;) {
    // There has to be room for at least one byte, since a request for none returns 0 and would
    // look like the end of the stream. The assertion at the bottom of the loop keeps this true.
    int n = gzread(gz, buffer.data() + length, static_cast<unsigned>(buffer.size() - length));
    if (n == 0) {
      // A stream cut short reads as its end; only the reader's error tells.
      int error = Z_OK;
      const char* message = gzerror(gz, &error);
      if (error != Z_OK) {
        Log(LogLevel::kError, "Read failed for microkestroms: %d (%s)", error, message);
        logged = true;
      }
      // What is left is a partial record, or one that is no record at all.
      std::int64_t used =
          length == 0 ? 0
                      : store.addMicrokestromsFromData(std::span<const std::uint8_t>(buffer.data(), length),
                                                       types, startTime, endTime, pid, tid, statistics);
      if (used < 0 && !logged) {
        LogInvalidStream(used, parsed, streamOffset);
        logged = true;
      }
      AddNotMicrokestroms(statistics, length);
      break;
    }
    if (n < 0) {
      int error = 0;
      const char* message = gzerror(gz, &error);
      // With Z_ERRNO the failure came from the file system, and the real cause is in errno.
      if (error == Z_ERRNO) {
        error = errno;
        message = std::strerror(error);
      }
      Log(LogLevel::kError, "Read failed for microkestroms: %d (%s)", error, message);
      break;
    }
    std::size_t total = length + static_cast<std::size_t>(n);
    std::int64_t used = store.addMicrokestromsFromData(std::span<const std::uint8_t>(buffer.data(), total),
                                                       types, startTime, endTime, pid, tid, statistics);
    if (used < 0) {
      // A length-prefixed stream cannot be resynced: the read ends here.
      AddNotMicrokestroms(statistics, total);
      LogInvalidStream(used, parsed, streamOffset);
      logged = true;
      break;
    }
    // With 30 bytes left over and 70 newly read, the total is 100; if the records take 80, then 20
    // remain and the stream offset moves on by 80.
    length = total - static_cast<std::size_t>(used);
    streamOffset += static_cast<std::uint64_t>(used);
    if (length > 0) {
      if (used == 0) {
        // No record fits yet: grow, but never past the cap a record needs.
        if (buffer.size() >= kMicrokestromBufferCap) {
          AddNotMicrokestroms(statistics, length);
          Log(LogLevel::kError, "Data does not contain microkestroms");
          logged = true;
          break;
        }
        // The partial record keeps its place at the front, so the next read simply appends to it.
        buffer.resize(buffer.size() * 2, 0);
      } else {
        // The ranges can overlap, as when 80 of 200 bytes are consumed and 120 move down, so
        // memcpy would not do.
        std::memmove(buffer.data(), buffer.data() + used, length);
      }
    }
    parsed = true;
    HV_ASSERT(length < buffer.size(), "%s: buf %lu, cap %lu", "bufLength < bufCapacity",
              static_cast<unsigned long>(length), static_cast<unsigned long>(buffer.size()));
  }
  // An empty stream gets here: its first read is already the end, so nothing was parsed and no
  // message has been logged.
  if (!parsed && !logged) Log(LogLevel::kError, "Data does not contain microkestroms");
}

// A missing store means that there was nothing to read from, not that the data was empty. When
// both a save and a report are asked for, the collector is queried twice, so the file and the
// report need not hold the same records.
MicrokestromReadResult HandleMicrokestroms(const MicrokestromReadRequest& request) {
  HV_ASSERT(request.report || request.save, "%s: Nothing to do", "report || save");
  HV_ASSERT(!request.save || request.datastorePath, "%s: No datastore path provided for saving",
            "!save || datastorePath");
  MicrokestromReadResult result;
  // Comes before the collector check because a datastore can be read with no collector running.
  if (request.datastorePath && request.report && !request.save) {
    result.store = ReadDatastore(request);
    return result;
  }
  if (!qorrin::Library::current()->present()) {
    if (request.save) {
      Log(LogLevel::kError, "No statistics collector answers: microkestroms cannot be saved");
      result.saved = MicrokestromSaveOutcome::kUnavailable;
    }
    return result;
  }
  if (request.save) {
    result.saved = SaveToDatastore(request);
    // A failed save does not stop the report: the live read goes ahead and the outcome tells of
    // the failure.
    if (!request.report) return result;
  }
  result.store = ReadLive(request);
  return result;
}

MicrokestromSaveOutcome SaveMicrokestromsToFile(const char* path, std::int64_t datastoreOffset, pid_t pid,
                                                bool allowLive, double startTime, double endTime) {
  MicrokestromReadRequest request;
  request.datastorePath = path;
  request.datastoreOffset = datastoreOffset;
  request.pid = pid;
  request.allowLive = allowLive;
  request.save = true;
  request.types = 0xFFFFFFFF;
  request.startTime = startTime;
  request.endTime = endTime;
  MicrokestromReadResult result = HandleMicrokestroms(request);
  // With no report asked for, HandleMicrokestroms returns before it makes a store.
  HV_ASSERT(!result.store, "%s: _HandleMicrokestroms returned a KvSampleStore when saving to a file",
            "!sampleStore");
  return result.saved;
}

// An absolute path from the caller wins. A bare name is not enough, so the running process is
// asked instead, but just when live inspection is allowed: the pid in old data may belong to
// another process by now.
std::optional<std::string> CopyMainBinaryPathForPid(pid_t pid, const char* path, bool allowLive) {
  if (path && path[0] == '/') return std::string(path);
  if (!allowLive) return std::nullopt;
  std::optional<std::string> live = sys::ProcessExecutablePath(pid);
  if (live && !live->empty()) return live;
  return std::nullopt;
}

// Each piece is written where the last one ended, and total counts the bytes so far. With a size
// of 20 the first label takes 17, the timestamp gets the 3 left, and the pieces after it are
// skipped once no room remains. A size of zero or less writes nothing and returns 0.
int FormatStartEndTimes(char* buffer, int size, double startTime, double endTime) {
  int total = 0;
  auto piece = [&](int written) {
    total += written;
    return written;
  };
  auto room = [&]() -> std::size_t { return total < size ? static_cast<std::size_t>(size - total) : 0; };
  auto at = [&]() { return buffer + std::min(total, size); };
  if (room() > 0) piece(ClampedSnprintf(at(), room(), "Start time:      "));
  if (room() > 0) piece(FormatTimestamp(at(), room(), false, startTime));
  if (room() > 0) piece(ClampedSnprintf(at(), room(), "\nEnd time:        "));
  if (room() > 0) piece(FormatTimestamp(at(), room(), false, endTime));
  if (room() > 0) piece(ClampedSnprintf(at(), room(), "\n"));
  return total;
}

// Returns 0 once the report is out, the no-microkestroms condition when the data lacks what the
// report needs, and the not-saved condition when emitting fails. Arguments that contradict each
// other trip an assertion.
std::uint64_t DoMicrokestromsOnly(const DoMicrokestromsOnlyArguments& a) {
  const ReportKind* kind = FindReportKind(a.report_type);
  HV_ASSERT(
      kind != nullptr, "%s: Bad report type for microkestroms %d",
      "report_type == DID_QORRIN || report_type == DID_QORRIN_IO || report_type == DID_MANUAL_MICROKESTROMS "
      "|| report_type == DID_MANUAL_MICROKESTROMS_IO || report_type == DID_CPU_RESOURCE || report_type == "
      "DID_WAKEUPS_RESOURCE || report_type == DID_DISK_WRITES_RESOURCE",
      static_cast<int>(a.report_type));
  const bool qorrinKind = a.report_type == DID_QORRIN || a.report_type == DID_QORRIN_IO;
  // Missing print options count as not asking for the qorrin format, so the two qorrin kinds must
  // be given options.
  const bool qorrinFormat = a.printOptions && a.printOptions->qorrinFormat();
  if (qorrinKind != qorrinFormat) {
    HV_ASSERT_FAIL(
        a.pid >= 0 ? a.pid : -1, "%s: report_type %d, but qorrinFormat %d",
        "((!!(report_type == DID_QORRIN || report_type == DID_QORRIN_IO)) == (!!printOptions.qorrinFormat))",
        static_cast<int>(a.report_type), qorrinFormat ? 1 : 0);
  }
  // Taken before the read, which may wait for many slices, so that it shows the system close to
  // the event; it is attached once the store exists.
  std::shared_ptr<KvAuxiliaryData> snapshot;
  if ((a.report_type == DID_CPU_RESOURCE || a.report_type == DID_WAKEUPS_RESOURCE) && a.allowLive)
    snapshot = KvAuxiliaryData::auxiliaryDataForTimestamp(KvTimestamp::timestamp());
  std::optional<std::string> mainBinary = CopyMainBinaryPathForPid(a.pid, a.mainBinaryPath, a.allowLive);

  // The reading scope of a resource event: a platform binary's event reads
  // every process. The kernel's word for what the process runs decides, not
  // the client's; a bundle counts only when it is a trusted one.
  pid_t readPid = a.pid;
  std::uint64_t readTid = a.tid;
  if (kind->resource) {
    // The event's thread does not narrow the read; it is used afterwards to check that the data
    // contains that thread.
    readTid = 0;
    std::optional<std::string> scopePath =
        a.allowLive && a.pid > 0 ? sys::ProcessExecutablePath(a.pid) : std::nullopt;
    // The process may have exited already, in which case the path found above has to serve.
    if (!scopePath || scopePath->empty()) scopePath = mainBinary;
    bool platform = scopePath && IsPlatformPath(*scopePath);
    if (!platform && scopePath && a.allowLive) {
      std::optional<sys::Bundle> bundle = sys::BundleForExecutable(*scopePath);
      platform = bundle && bundle->identifier && StartsWith(*bundle->identifier, "com.quennet.");
    }
    // For pid 412 running from /usr/libexec/ the read covers every process, while the report's
    // target set further down remains 412.
    if (platform) readPid = -1;
  }

  MicrokestromReadRequest request;
  request.datastorePath = a.datastorePath;
  request.datastoreOffset = a.datastoreOffset;
  request.pid = readPid;
  request.tid = readTid;
  request.allowLive = a.allowLive;
  request.report = true;
  request.types = a.types;
  request.machineArchitecture = a.machineArchitecture;
  request.machTimebase = a.machTimebase;
  request.hwPageSize = a.hwPageSize;
  request.vmPageSize = a.vmPageSize;
  request.statistics = a.statistics.get();
  request.startTime = a.startTime;
  request.endTime = a.endTime;
  request.waitSlice = a.waitSlice;
  std::shared_ptr<KvSampleStore> store = HandleMicrokestroms(request).store;
  if (!store) return NoMicrokestroms(a.pid);

  if (a.pid >= 0) store->setTargetProcessId(a.pid);
  if (a.tid != 0) store->setTargetThreadId(a.tid);
  // The records may carry just a name for the main binary. When a full path is known it replaces
  // the name, and the store is postprocessed again because the first pass ran with the old value.
  if (std::shared_ptr<KvTask> target = store->targetProcess();
      mainBinary && target && !StartsWith(target->mainBinaryPath(), "/")) {
    target->setMainBinaryPath(*mainBinary);
    store->postprocess();
  }
  if (store->tasksByPid().empty()) return NoMicrokestroms(a.pid);
  // A resource report is about one process or thread, so records of other processes alone, which a
  // wide read can give, do not justify one.
  if (kind->resource) {
    std::shared_ptr<KvTask> target = store->targetProcess();
    if (a.tid != 0 && (!target || !target->threadWithId(a.tid))) return NoMicrokestroms(a.pid);
    if (a.pid >= 0 && a.tid == 0 && !target) return NoMicrokestroms(a.pid);
  }

  std::uint64_t options = store->dataGatheringOptions();
  if (!global_preferences.symbolicate()) {
    options &= ~kKvSymbolicationOptions;
  } else {
    if (global_preferences.vexon_for_every_uuid()) options |= kKvVexonForEveryBinary;
    // Bulk symbolication survives just for the two manual kinds, and there only while the
    // preference against it is off.
    const bool keepsBulk = kind->fileName != nullptr && !global_preferences.no_tessium();
    if (!keepsBulk) options &= ~kKvBulkSymbolication;
  }
  store->setDataGatheringOptions(options);
  if (a.findVexonsForIDs) {
    for (const std::string& id : *a.findVexonsForIDs) store->useVexonForUUIDFor(id);
  }
  std::shared_ptr<KvSamplePrinter> printer = KvSamplePrinter::createWithSampleStore(store);
  // When the caller supplies options, this is the caller's own object, so the settings made
  // further down remain visible there after the call.
  std::shared_ptr<KvSamplePrintOptions> printOptions =
      a.printOptions ? a.printOptions : KvSamplePrintOptions::create();
  printer->setOptions(printOptions);
  // Zero means no trimming. A cut that cannot be calculated ends the report instead of printing
  // the full range as if it were the last seconds.
  if (a.lastSeconds != 0 && !TrimToLastSeconds(*store, *printer, a.lastSeconds, a.pid))
    return NoMicrokestroms(a.pid);
  if (snapshot) store->addAuxiliaryData(snapshot);

  store->setEvent(std::string(ReportTypeName(a.report_type, false)));
  // The three resource kinds share the duration arguments but store them in different fields; the
  // other kinds have no limits to record.
  switch (a.report_type) {
    case DID_CPU_RESOURCE:
      store->setCpuUsed(a.cpuUsed);
      store->setCpuLimit(a.cpuLimit);
      store->setCpuDuration(a.duration);
      store->setCpuLimitDuration(a.limitDuration);
      break;
    case DID_WAKEUPS_RESOURCE:
      store->setNumWakeups(a.numWakeups);
      store->setNumWakeupsLimit(a.numWakeupsLimit);
      store->setWakeupsDuration(a.duration);
      store->setWakeupsLimitDuration(a.limitDuration);
      break;
    case DID_DISK_WRITES_RESOURCE:
      store->setBytesWritten(a.bytesWritten);
      store->setBytesWrittenLimit(a.bytesWrittenLimit);
      store->setWriteDuration(a.duration);
      store->setWriteLimitDuration(a.limitDuration);
      break;
    default:
      break;
  }
  if (kind->resource) printOptions->setPrintSpinSignatureStack(true);
  if (kind->stepsNote) store->setStepsNote(KvFormattedBytes(kStepBytes) + "/step");
  // A range needs both ends, so a single known time is left out.
  if (a.startTime > 0 && a.endTime > 0) {
    store->setEventTimeRange(KvTimeRange::timeRangeStart(KvTimestamp::timestampWithWallTime(a.startTime),
                                                         KvTimestamp::timestampWithWallTime(a.endTime)));
  }
  // A resource report states "none" explicitly when no action is given, while the other kinds
  // leave the field unset.
  if (a.actionTaken) {
    store->setActionTaken(std::string(a.actionTaken));
  } else if (kind->resource) {
    store->setActionTaken(std::string("none"));
  }
  if (a.signature) store->setSignature(std::string(a.signature));
  if (kind->fileName == nullptr) store->setSanitizePaths(true);
  int omitPercent = 0;
  if (kind->resource) {
    printer->setIncidentUUID(KvUuid::Random());
    // Keeps small contributors out of resource reports: of 2000 samples, a task with 99 is omitted
    // and one with 100 stays. The other kinds list every task.
    omitPercent = 5;
  }
  printer->setShareWithAppDevs(SharebackEnabled());
  printOptions->setMicrokestromsFormat(true);
  printOptions->setOmitTasksBelowPercentOfTotalSamples(omitPercent);

  std::optional<std::string> appended;
  if (a.appendFilePath) {
    // A file that cannot be read costs the report its attachment, not its existence.
    StatusOr<std::string> data = ReadAppendFile(a.appendFilePath);
    if (data.ok()) {
      Log(LogLevel::kDebug, "Appending data file %s", a.appendFilePath);
      appended = std::move(*data);
    } else {
      Log(LogLevel::kError, "reading in data file %s failed: %s", a.appendFilePath,
          data.status().describe().c_str());
    }
  } else {
    Log(LogLevel::kDebug, "No file to append");
  }

  bool emitted = false;
  if (kind->filed) {
    double timestamp = 0;
    if (kind->resource) {
      std::shared_ptr<KvTimestamp> start = store->startTime();
      // Zero stands for an unknown start; the kinds without resource details pass zero as well.
      timestamp = start ? start->wallTime() : 0;
    }
    ReportBlob postBlob = appended ? ReportBlob(*appended) : std::nullopt;
    // The lowest bit of the flags marks a fatal event, so 3 is fatal and 2 is not; for the other
    // kinds the bit is ignored.
    bool fatal = kind->resource && (a.flags & 1) != 0;
    // A submitter given by the caller takes the place of the default filing route; both receive
    // the same details.
    if (a.submitter) {
      ReportFilingRequest filing{a.report_type, false, fatal, false, timestamp, a.duration};
      emitted = SaveReportWith(a.submitter, *printer, std::nullopt, postBlob, filing);
    } else {
      emitted = SaveReport(*printer, std::nullopt, postBlob, a.report_type, false, fatal, false, timestamp,
                           a.duration);
    }
  } else if (a.printToStdout) {
    emitted = EmitToStdout(*printer, a.pid);
  } else {
    emitted = EmitToFile(*printer, a, *kind);
  }
  KvBinary::clearBrisveldCaches();
  return emitted ? 0 : HvConditionReportNotSaved;
}

// The telvar container: the one byte format in which a kestrom capture is
// written, saved and parsed. The capture engine writes it, the sample store
// and the file readers parse it, so both sides use only this codec.
//
// Layout. A container is a sequence of items; every item is a 16-byte header
// followed by its payload, all little-endian, with no padding between items:
//
//   offset 0   u32  type
//   offset 4   u32  payload size in bytes
//   offset 8   u64  flags (meaning per type)
//   offset 16  payload
//
// A kestrom container begins with an item of type kKestromBegin (0x59A25807)
// and ends with an item of type kKestromEnd, so containers can be written back
// to back (a per-pid capture is several containers concatenated; a saved file
// holds many) and each one's extent is known without outside framing.
//
// Inside a container the items are flat and scoped by position:
//
//   KestromBegin                         capture header (time stamps, flags)
//   KernelImage*                         with 0x8: kernel and module load info
//   { Process                            one process (pid 0 = the kernel)
//       ProcessIo?                       unless 0x800000
//       Image*                           with 0x2: its binary images
//       { Thread                         one thread, then its stacks:
//           UserStack? KernelStack? }
//       | ThreadUnchanged                delta capture: has not run since
//     }*
//   KestromEnd
//
// Image, ProcessIo, Thread and ThreadUnchanged items belong to the nearest
// Process item before them; UserStack and KernelStack items to the nearest
// Thread item. Readers skip item types they do not know, so new types can be
// added without breaking old readers. Fixed-size payload fields are listed in
// order at each record below; strings follow the fixed part, each as a u32
// byte count and the bytes (no terminator). A new field is only ever added
// together with a new format version in the capture header.
//
// Every reader here treats its input as hostile: each length is checked
// against what remains before it is used, nothing is assumed aligned, and a
// malformed container is reported, never read past.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sys/StatusOr.h"

namespace telvar {

inline constexpr std::size_t kItemHeaderSize = 16;
// Version 2: ProcessRecord carries execCount (version 1 wrote 0 there).
inline constexpr std::uint32_t kFormatVersion = 2;

// Item types.
enum ItemType : std::uint32_t {
  kKestromBegin = 0x59A25807,     // payload: CaptureHeader
  kKestromEnd = 0x59A2580E,       // payload: empty
  kProcess = 0x00000101,          // payload: ProcessRecord
  kProcessIo = 0x00000102,        // payload: IoStats
  kImage = 0x00000103,            // payload: ImageRecord (user image)
  kKernelImage = 0x00000104,      // payload: ImageRecord (kernel or module)
  kThread = 0x00000110,           // payload: ThreadRecord
  kUserStack = 0x00000111,        // payload: u64 program counters, leaf first (the leaf's pc,
                                  // then return addresses); flags: UnwindStop
  kKernelStack = 0x00000112,      // payload: KernelFrame records, leaf first
  kThreadUnchanged = 0x00000113,  // payload: u64 tid
};

// ---- Time stamps and the capture header ----

// Capture time stamps, all in nanoseconds:
//  machAbsoluteNs    CLOCK_MONOTONIC (the mach-absolute time, timebase 1/1)
//  machContinuousNs  CLOCK_BOOTTIME (the mach-continuous time)
//  wallUnixNs        CLOCK_REALTIME since 1970; WallSeconds2001 turns it
//                    into seconds since 2001-01-01 UTC.
// deltaTimestampNs is the reference mach-absolute time of a delta capture
// (0 = full capture).
//
// Payload of kKestromBegin, in order:
//   u32 formatVersion, u32 reserved(0), u64 captureFlags, u64 machAbsoluteNs,
//   u64 machContinuousNs, u64 wallUnixNs, u64 deltaTimestampNs,
//   i32 requestedPid (-1 = all processes), u32 reserved(0)
struct CaptureHeader {
  std::uint32_t formatVersion = kFormatVersion;
  std::uint64_t captureFlags = 0;
  std::uint64_t machAbsoluteNs = 0;
  std::uint64_t machContinuousNs = 0;
  std::uint64_t wallUnixNs = 0;
  std::uint64_t deltaTimestampNs = 0;
  std::int32_t requestedPid = -1;
};

inline constexpr std::int64_t kUnixTo2001Seconds = 978307200;
inline double WallSeconds2001(std::uint64_t wallUnixNs) {
  return static_cast<double>(wallUnixNs) / 1e9 - static_cast<double>(kUnixTo2001Seconds);
}

// ---- Priorities ----

// Priorities on the 0..127 scale of the reports, from the Linux scheduling
// class, fixed for every writer and reader:
//   SCHED_IDLE                 4
//   SCHED_OTHER, SCHED_BATCH   31 - nice            (nice -20..19 -> 51..12)
//   SCHED_FIFO, SCHED_RR       64 + rt_priority * 63 / 99   (1..99 -> 64..127)
//   SCHED_DEADLINE             127
// Results are clamped to 0..127. Idle-class threads thus sit below 5, the
// "background" threshold, and are the only ones that do.
int PriorityFromScheduling(int policy, int nice, int rtPriority);

// ---- Records ----

// Process flags (ProcessRecord::flags).
enum ProcessFlags : std::uint32_t {
  kProcessIsKernel = 1u << 0,         // pid 0: the kernel, threads are kernel threads
  kProcessSuspended = 1u << 1,        // stopped (state T) or its cgroup is frozen
  kProcessTraced = 1u << 2,           // TracerPid != 0: no user stacks were taken
  kProcessNotStopped = 1u << 3,       // user stacks not taken (this process, its children, refused)
  kProcessExited = 1u << 4,           // vanished during the capture; what was read is kept
  kProcessHasCoalition = 1u << 5,     // coalitionId holds the cgroup id (0x4000000)
  kProcessImagesUnchanged = 1u << 6,  // delta capture: images left out, as no thread ran
                                      // or no user stack is taken (kProcessNotStopped);
                                      // they stand as the reference capture had them
};

// Payload of kProcess, in order:
//   i32 pid, i32 parentPid, u32 uid, u32 flags, u64 startTimeNs (CLOCK_BOOTTIME
//   at process start), u64 coalitionId (cgroup id), u32 threadCount,
//   u32 execCount; strings: name, executablePath
// An exec keeps the pid and the start time but runs another program, with
// other images. execCount is how many execs the writer has seen the process
// make since it first recorded it: a reader that sees it change between two
// captures of one process knows that a new program runs from the later one.
// Only a change means anything (each writer counts from its own first look);
// writers that do not count, and version 1, leave it 0.
struct ProcessRecord {
  std::int32_t pid = 0;
  std::int32_t parentPid = 0;
  std::uint32_t uid = 0;
  std::uint32_t flags = 0;
  std::uint64_t startTimeNs = 0;
  std::uint64_t coalitionId = 0;
  std::uint32_t threadCount = 0;
  std::uint32_t execCount = 0;
  std::string name;
  std::string executablePath;
};

// Payload of kProcessIo (from /proc/PID/io), in order:
//   u64 readChars, u64 writtenChars, u64 readSyscalls, u64 writeSyscalls,
//   u64 readBytes, u64 writtenBytes, u64 cancelledWriteBytes
struct IoStats {
  std::uint64_t readChars = 0;
  std::uint64_t writtenChars = 0;
  std::uint64_t readSyscalls = 0;
  std::uint64_t writeSyscalls = 0;
  std::uint64_t readBytes = 0;
  std::uint64_t writtenBytes = 0;
  std::uint64_t cancelledWriteBytes = 0;
};

// Image flags (ImageRecord::flags).
enum ImageFlags : std::uint32_t {
  kImageHasBuildId = 1u << 0,  // uuid is the first 16 bytes of the GNU build-id
                               // (else a stable hash of path, device, inode, size, mtime)
  kImageIsMainExecutable = 1u << 1,
  kImageIsKernel = 1u << 2,  // the kernel itself (kKernelImage)
  kImageIsModule = 1u << 3,  // a loaded module (kKernelImage)
};

// Payload of kImage and kKernelImage, in order:
//   u64 baseAddress (where file offset 0 is, or would be, mapped),
//   u64 endAddress (end of the highest mapping), u64 loadBias (runtime
//   address minus link-time address), u64 textAddress (start of the first
//   executable mapping; a module's .text), u64 textSize, u64 device, u64 inode,
//   u8 uuid[16], u32 flags, u32 buildIdSize, u8 buildId[20] (zero-padded);
//   strings: path (a module's name for a module)
struct ImageRecord {
  std::uint64_t baseAddress = 0;
  std::uint64_t endAddress = 0;
  std::uint64_t loadBias = 0;
  std::uint64_t textAddress = 0;
  std::uint64_t textSize = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint8_t uuid[16] = {};
  std::uint32_t flags = 0;
  std::uint32_t buildIdSize = 0;  // bytes used in buildId, at most 20
  std::uint8_t buildId[20] = {};
  std::string path;
};

// Thread flags (ThreadRecord::flags).
enum ThreadFlags : std::uint32_t {
  kThreadIsMain = 1u << 0,     // tid == pid
  kThreadIsKernel = 1u << 1,   // PF_KTHREAD: kernel stack only
  kThreadSuspended = 1u << 2,  // a job-control stop (state T) or a frozen cgroup; a tracer's stop is none
  kThreadIdle = 1u << 3,       // blocked (not R), so it can be shown as waiting
  kThreadVanished = 1u << 4,   // exited during the capture
  kThreadUserStackAbsent = 1u << 5,  // no user stack was attempted (see UserStack flags)
  // The user stack was not walked again: the thread had not run since it was
  // last stopped and unwound, and is blocked in the same system call at the
  // same place, so it is that unwind's.
  kThreadUserStackAtRest = 1u << 6,
};

// Payload of kThread, in order:
//   u64 tid, u32 flags, u8 state (the /proc letter: R S D T t Z X I P W K),
//   u8 reserved(0), u16 reserved(0), i32 policy (SCHED_*), i32 nice,
//   u32 rtPriority, u32 priority (0..127, PriorityFromScheduling),
//   u64 userTimeNs, u64 systemTimeNs, u64 runTimeNs (schedstat),
//   u64 voluntarySwitches, u64 involuntarySwitches, i32 lastCpu,
//   u32 reserved(0); strings: name, waitChannel (with 0x1000000; empty when
//   the thread does not wait)
// runTimeNs is the time on the cpu from schedstat. The switch counts are 0
// when the writer did not read them: the live engine judges whether a thread
// ran from schedstat alone and leaves them 0. The wait channel is the first
// kernel frame below the scheduler, as /proc/PID/wchan names it.
struct ThreadRecord {
  std::uint64_t tid = 0;
  std::uint32_t flags = 0;
  char state = '?';
  std::int32_t policy = 0;
  std::int32_t nice = 0;
  std::uint32_t rtPriority = 0;
  std::uint32_t priority = 0;
  std::uint64_t userTimeNs = 0;
  std::uint64_t systemTimeNs = 0;
  std::uint64_t runTimeNs = 0;
  std::uint64_t voluntarySwitches = 0;
  std::uint64_t involuntarySwitches = 0;
  std::int32_t lastCpu = -1;
  std::string name;
  std::string waitChannel;
};

// Why a user stack ends (the flags of a kUserStack item). A failed or cut
// unwind still carries the frames it got.
enum class UnwindStop : std::uint64_t {
  kComplete = 0,     // reached the outermost frame
  kTruncated = 1,    // the frame limit was reached
  kUnwindError = 2,  // the unwinder gave up (no CFI, unreadable memory)
  kNotStopped = 3,   // the thread could not be stopped; no frames
  kVanished = 4,     // the thread exited while it was being stopped
  kTraced = 5,       // another tracer holds the process; not attempted
  kSelf = 6,         // this process, one of its children or a tracer of it; not attempted
  kSampler = 7,      // a process that captures others too; not attempted
};

// One kernel frame (kKernelStack payload, repeated): u64 address, u64 offset,
// strings: symbol. Where the kernel hides addresses (prints zeros), address
// is 0 and symbol + offset carry the frame.
struct KernelFrame {
  std::uint64_t address = 0;
  std::uint64_t offset = 0;
  std::string symbol;
};

// ---- Writer ----

// Appends items to a byte buffer it does not own. Single-threaded; the
// caller keeps the buffer alive while writing. The writer never fails: size
// limits are the caller's to enforce (see size()).
class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}

  void beginKestrom(const CaptureHeader& header);
  void endKestrom();
  void addProcess(const ProcessRecord& process);
  void addProcessIo(const IoStats& io);
  void addImage(const ImageRecord& image);
  void addKernelImage(const ImageRecord& image);
  void addThread(const ThreadRecord& thread);
  void addUserStack(const std::vector<std::uint64_t>& pcs, UnwindStop stop);
  void addKernelStack(const std::vector<KernelFrame>& frames);
  void addThreadUnchanged(std::uint64_t tid);
  // Any item, for types without a helper. The payload is copied.
  void addItem(std::uint32_t type, std::uint64_t flags, const void* payload, std::size_t size);

  std::size_t size() const { return out_.size(); }

 private:
  std::vector<std::uint8_t>& out_;
};

// ---- Reader ----

// One item as it lies in the buffer; payload points into the caller's bytes.
struct Item {
  std::uint32_t type = 0;
  std::uint64_t flags = 0;
  const std::uint8_t* payload = nullptr;
  std::uint32_t size = 0;
  std::size_t offset = 0;  // of the item header, from the start of the reader's buffer
};

// Walks the items of a buffer with every bound checked. It does not own the
// bytes. next() answers false at the end of the buffer or on the first item
// that does not fit (error() then tells which); it never reads out of bounds.
class Reader {
 public:
  Reader(const void* data, std::size_t size) : data_(static_cast<const std::uint8_t*>(data)), size_(size) {}

  bool next(Item& item);
  bool atEnd() const { return offset_ == size_; }
  std::size_t offset() const { return offset_; }
  // Empty while nothing went wrong.
  const std::string& error() const { return error_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
  std::string error_;
};

// Only the first item's header, as the file readers check it: true when a
// 16-byte header and its payload fit in size bytes; type receives the type.
bool PeekFirstItem(const void* data, std::size_t size, std::uint32_t* type);

// ---- Structured decoding ----

// Each answers nothing when the item is of another type or its payload is too
// short or its strings run past it.
std::optional<CaptureHeader> DecodeCaptureHeader(const Item& item);
std::optional<ProcessRecord> DecodeProcess(const Item& item);
std::optional<IoStats> DecodeProcessIo(const Item& item);
std::optional<ImageRecord> DecodeImage(const Item& item);  // kImage or kKernelImage
std::optional<ThreadRecord> DecodeThread(const Item& item);
std::optional<std::vector<std::uint64_t>> DecodeUserStack(const Item& item);
std::optional<std::vector<KernelFrame>> DecodeKernelStack(const Item& item);
std::optional<std::uint64_t> DecodeThreadUnchanged(const Item& item);

// One thread of a decoded kestrom. An unchanged thread (delta capture) has
// only its tid; the store resolves it from the last sample that held it.
struct Thread {
  ThreadRecord record;
  bool unchanged = false;
  bool hasUserStack = false;
  UnwindStop userStackStop = UnwindStop::kComplete;
  std::vector<std::uint64_t> userStack;  // leaf first
  std::vector<KernelFrame> kernelStack;  // leaf first
};

struct Process {
  ProcessRecord record;
  std::optional<IoStats> io;
  std::vector<ImageRecord> images;
  std::vector<Thread> threads;
};

struct Kestrom {
  CaptureHeader header;
  std::vector<ImageRecord> kernelImages;
  std::vector<Process> processes;
};

// Decodes one whole container starting at data: from its kKestromBegin to
// its kKestromEnd. consumed receives the container's length, so the next
// container starts there. Fails (EINVAL, the reason as the subject) when the
// bytes do not begin with kKestromBegin, an item does not fit, a known item
// is malformed or out of place, or the end item is missing.
StatusOr<Kestrom> DecodeKestrom(const void* data, std::size_t size, std::size_t* consumed);

// Decodes every container of a buffer of back-to-back containers. Fails
// (EINVAL, the reason as the subject) when any of them is malformed or bytes
// follow the last one that are not a container.
StatusOr<std::vector<Kestrom>> DecodeKestroms(const void* data, std::size_t size);

// The extents of the back-to-back containers of a buffer (offset, length),
// checking only the item framing and begin/end pairing; cheaper than
// decoding. Fails (EINVAL, the reason as the subject) on the first malformed
// byte.
StatusOr<std::vector<std::pair<std::size_t, std::size_t>>> SplitKestroms(const void* data, std::size_t size);

}  // namespace telvar

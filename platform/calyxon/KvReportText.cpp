/*
 * Renders a finished report model onto a stdio stream, either as a line-based text report or as
 * one JSON object. KvReportWriteText runs header, process sections and footer in that order, as
 * the options switch them on; a process section holds its facts, then its call trees, then its
 * images. Tree lines take their wording from KvReportFrameBodies, and the number of bodies decides
 * how deep the children go. KvReportWriteJson walks the same model with its own recursion and
 * escaping, and can end with a base64 block. The helpers share the Out buffer, whose destructor
 * writes whatever is left when a writer returns.
 */
#include "platform/calyxon/KvReportText.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <ctime>

#include "platform/calyxon/KvBase64.h"
#include "platform/calyxon/KvBinaryFormat.h"
#include "platform/calyxon/KvFormattedBytes.h"

namespace {

constexpr int kInitialIndent = 2;
constexpr int kIndentStep = 2;
// 65536 bytes. The base64 loop in KvReportWriteJson relies on this value: one full piece encodes
// to exactly this many characters.
constexpr std::size_t kFlushAt = 1 << 16;

// Collects output and hands it to the stream in large pieces.
class Out {
 public:
  // Twice the threshold is reserved because the size is checked at the end of a line, so the text
  // can run past kFlushAt before it is written.
  explicit Out(std::FILE* stream) : stream_(stream) { text_.reserve(kFlushAt * 2); }
  // Both writers depend on this: endLine flushes only a full buffer, so the tail of a report
  // reaches the stream here.
  ~Out() { flush(); }
  // The << operators only append. Text leaves the buffer in endLine, flushIfFull or the
  // destructor, so code that writes long output without line ends has to call flushIfFull itself.
  Out& operator<<(const std::string& text) {
    text_ += text;
    return *this;
  }
  Out& operator<<(const char* text) {
    text_ += text;
    return *this;
  }
  Out& operator<<(char c) {
    text_ += c;
    return *this;
  }
  // For short pieces of numbers and fixed words: the result is cut at 511 bytes. Names and other
  // text of unknown length go through << instead.
  void format(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    char buffer[512];
    va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    // vsnprintf answers the length the whole text would have had, which can exceed the buffer; the
    // minimum keeps append within the bytes really written. A negative answer, an encoding error,
    // appends nothing.
    if (n > 0) text_.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1));
  }
  void endLine() {
    text_ += '\n';
    flushIfFull();
  }
  void flushIfFull() {
    if (text_.size() >= kFlushAt) flush();
  }
  void flush() {
    if (!text_.empty()) std::fwrite(text_.data(), 1, text_.size(), stream_);
    text_.clear();
  }

 private:
  std::FILE* stream_;
  std::string text_;
};

// "Key:" padded so values line up; the key never starts with a blank or a
// digit, so a header line is never taken for a call-tree or image line.
void Field(Out& out, const char* key, const std::string& value) {
  std::string line = std::string(key) + ":";
  // Values start in column 20: "Command:" has 8 characters and gets 12 blanks. A key of 19
  // characters or more, such as "Incident Identifier", still gets one blank, so key and value stay
  // apart.
  if (line.size() < 20)
    line.append(20 - line.size(), ' ');
  else
    line += ' ';
  out << line << KvReportSafeText(value);
  out.endLine();
}

// Multi-line outside text: every line keyed, so none can pass for a frame.
void MultiLineField(Out& out, const char* key, const std::string& value) {
  // The bound is <= so that an empty value still prints one keyed line, and start may equal size()
  // after a final newline, which find and substr accept.
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t newline = value.find('\n', start);
    std::string line =
        value.substr(start, newline == std::string::npos ? std::string::npos : newline - start);
    // Drops only the empty rest after a final newline: "a\n" prints one line, while "a\n\nb"
    // prints three, the middle one with an empty value.
    if (!(newline == std::string::npos && line.empty() && start > 0)) Field(out, key, line);
    if (newline == std::string::npos) break;
    start = newline + 1;
  }
}

std::string Seconds(double seconds) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.3fs", seconds);
  return buffer;
}

std::string LocalTime(double wallTime) {
  // Zero stands for a time that was not recorded; without this test it would print as a real date.
  if (wallTime == 0) return "unknown";
  double unix = wallTime + kKvWallTimeEpochOffset;
  // floor rather than a plain cast, so the fraction stays positive for times before 1970: -0.25
  // becomes second -1 and 750 ms.
  std::time_t whole = static_cast<std::time_t>(std::floor(unix));
  // Cut, not rounded: a fraction of 0.9996 gives 999, where rounding would give 1000 and a fourth
  // digit.
  int millis = static_cast<int>((unix - std::floor(unix)) * 1000.0);
  std::tm local{};
  if (!localtime_r(&whole, &local)) return "unknown";
  char date[64];
  char zone[16];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  std::strftime(zone, sizeof zone, "%z", &local);
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, "%s.%03d %s", date, millis, zone);
  return buffer;
}

std::string FormatBody(const std::string* name, std::uint64_t offsetIntoSymbol, bool hasOffset,
                       const std::optional<KvSourceInfo>& source, const std::string* label,
                       std::uint64_t offsetIntoImage) {
  std::string body;
  // Room for the longest case: " + ", 20 digits, ")" and the terminator make 25 bytes.
  char number[32];
  if (name && !name->empty()) {
    body = *name;
    if (hasOffset) {
      std::snprintf(number, sizeof number, " + %" PRIu64, offsetIntoSymbol);
      body += number;
    }
  } else {
    body = "???";
  }
  if (!label) return body;
  body += " (";
  if (source) {
    body += source->fileName();
    // Line and column count from 1, so lower values mean unknown. A column is printed only after a
    // line: "a.c:40,7", "a.c:40" or just "a.c".
    if (source->lineNum() >= 1) {
      body += ":" + std::to_string(source->lineNum());
      if (source->columnNum() >= 1) body += "," + std::to_string(source->columnNum());
    }
    body += " in ";
  }
  body += *label;
  std::snprintf(number, sizeof number, " + %" PRIu64 ")", offsetIntoImage);
  body += number;
  return body;
}

// Zero counts as one digit, matching what std::to_string prints for it; 999 gives 3 and 1000 gives
// 4.
int Digits(std::uint64_t value) {
  int digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

// Prints one call tree. It keeps references to the buffer and the process, so it must not outlive
// either, and countWidth belongs to one tree: a writer made for a tree with smaller counts cannot
// be reused for a larger one.
struct TreeWriter {
  Out& out;
  const KvReportProcess& process;
  bool timeline;
  std::uint64_t omitBelow;
  int countWidth;

  void indent(int depth, bool isKernel) {
    // Depth 3 gives width 8: eight blanks, or seven and a "*" for a kernel frame, so the count
    // starts in the same column either way.
    int width = kInitialIndent + kIndentStep * depth;
    out << std::string(static_cast<std::size_t>(width - (isKernel ? 1 : 0)), ' ');
    if (isKernel) out << '*';
  }
  void count(std::uint64_t value) {
    std::string text = std::to_string(value);
    // countWidth must be at least the number of digits in value. The subtraction is unsigned, so a
    // narrower column would wrap to a huge length and make the string constructor throw.
    out << text << std::string(static_cast<std::size_t>(countWidth) - text.size(), ' ');
  }
  void tail(const KvCallTreeNode& node) {
    // Heavy reports stop here, because their nodes are printed without state or sample range.
    if (!timeline) return;
    if (node.state != kKvCallTreeNoState) out << " (" << KvReportStateName(node.state) << ")";
    out << ' ' << std::to_string(node.firstIndex);
    // A node seen at a single index prints " 7" rather than " 7-7".
    if (node.lastIndex != node.firstIndex) out << '-' << std::to_string(node.lastIndex);
  }
  // The frames of the heaviest child at every level: the stack a resource
  // report is signed by.
  void writeHeaviestPath(const std::vector<std::unique_ptr<KvCallTreeNode>>& nodes, int depth) {
    // One child is followed per level, and the recursion ends where no child qualifies. The
    // comparison is strict, so on equal counts the earlier sibling wins.
    const KvCallTreeNode* heaviest = nullptr;
    for (const auto& node : nodes) {
      // A non-frame node qualifies only when it has children to descend into; a childless one
      // could otherwise win by count and end the stack early.
      const bool label = !node->isFrame() && !node->children.empty();
      if ((node->isFrame() || label) && (!heaviest || node->count > heaviest->count)) heaviest = node.get();
    }
    if (!heaviest) return;
    // A label (the power source) is no frame of the stack.
    if (!heaviest->isFrame()) return writeHeaviestPath(heaviest->children, depth);
    // frameLines runs while the arguments are evaluated, so this frame is printed before its
    // children and its line count moves them below the last inlined function.
    writeHeaviestPath(heaviest->children, depth + frameLines(*heaviest, depth));
  }
  // The lines of one frame node (one per inlined function); answers how many.
  int frameLines(const KvCallTreeNode& node, int depth) {
    // At least one body comes back, so the children of a frame always land deeper than the frame
    // itself.
    std::vector<std::string> bodies = KvReportFrameBodies(process, node.frame);
    char address[32];
    std::snprintf(address, sizeof address, " [0x%" PRIx64 "]", node.frame.address);
    // A frame with three bodies at depth 4 fills depths 4, 5 and 6, and its children start at 7.
    // Count, address and tail repeat on each line because they belong to the frame, not to one
    // function.
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      indent(depth + static_cast<int>(i), node.frame.isKernel);
      count(node.count);
      out << bodies[i] << address;
      tail(node);
      out.endLine();
    }
    return static_cast<int>(bodies.size());
  }
  void write(const std::vector<std::unique_ptr<KvCallTreeNode>>& nodes, int depth) {
    for (const auto& node : nodes) {
      // Skipping a node drops its whole subtree. A count equal to the limit is kept, and a limit
      // of 0 switches the filter off.
      if (omitBelow > 0 && node->count < omitBelow) continue;
      if (!node->isFrame()) {
        indent(depth, false);
        count(node->count);
        out << '<' << node->nonFrameText << '>';
        tail(*node);
        out.endLine();
        write(node->children, depth + 1);
        continue;
      }
      // As in writeHeaviestPath, the argument prints the frame before the call descends. Moving
      // frameLines after the call would put children above their parent.
      write(node->children, depth + frameLines(*node, depth));
    }
  }
};

void WriteTree(Out& out, const KvReportProcess& process, const KvCallTree& tree,
               const KvSamplePrintOptions& options) {
  // The column is sized from the tree's largest count plus two blanks: a maximum of 1234 gives a
  // width of 6.
  TreeWriter writer{out, process, !options.printHeavyStacks(), options.omitFramesBelowSampleCount(),
                    Digits(tree.maxCount()) + 2};
  writer.write(tree.roots(), 0);
  // Written for an empty tree too, since the blank line is what ends a tree in the text layout.
  out.endLine();
}

// The target's heaviest stack, from its process tree or its busiest thread's.
void WriteSpinSignatureStack(Out& out, const KvReportProcess& process) {
  const KvCallTree* tree = process.processTree ? &*process.processTree : nullptr;
  std::uint64_t most = 0;
  for (const KvReportThread& thread : process.threads) {
    // With a process tree neither condition holds and the loop changes nothing. Otherwise the
    // first thread is taken even with no samples, and a later one replaces it only with strictly
    // more.
    if (!tree || (!process.processTree && thread.numSamples > most)) {
      tree = &thread.tree;
      most = thread.numSamples;
    }
  }
  if (!tree || tree->empty()) return;
  out << "Spin signature stack:";
  out.endLine();
  // Timeline off and no omit limit: the stack shows counts without sample ranges, and its frames
  // are printed however small their counts are.
  TreeWriter writer{out, process, false, 0, Digits(tree->maxCount()) + 2};
  writer.writeHeaviestPath(tree->roots(), 0);
  out.endLine();
}

void WriteHeader(Out& out, const KvReport& report, const KvSampleStore& store,
                 const KvSamplePrintOptions& options, const KvReportExtras& extras) {
  // The blanks are typed out to reach the same column that Field pads to. This line has to stay
  // first, as the text layout is recognised by it.
  out.format("Report Version:     %d", kKvReportVersion);
  out.endLine();
  if (std::shared_ptr<KvTask> target = store.targetProcess()) {
    Field(out, "Command", target->name() + " [" + std::to_string(target->pid()) + "]");
    if (!target->mainBinaryPath().empty())
      Field(out, "Path", KvReportPath(target->mainBinaryPath(), report.sanitizePaths));
    if (store.targetThreadId() != 0) Field(out, "Target thread", std::to_string(store.targetThreadId()));
  }
  if (report.startTime) Field(out, "Date/Time", LocalTime(report.startTime->wallTime()));
  if (report.endTime) Field(out, "End time", LocalTime(report.endTime->wallTime()));
  if (auto os = store.osVersion()) Field(out, "OS Version", *os);
  if (auto arch = store.machineArchitecture()) Field(out, "Architecture", *arch);
  if (auto model = store.hardwareModel()) Field(out, "Hardware model", *model);
  if (report.startTime && report.startTime->machContTimeSeconds() > 0) {
    Field(out, "Time since boot", Seconds(report.startTime->machContTimeSeconds()));
  }
  double duration = 0;
  if (report.startTime && report.endTime) {
    // Both ends must come from the same clock, since a difference between two clocks means
    // nothing. The absolute clock is preferred, wall time is the fallback, and with neither the
    // duration starts at 0. For example, 10.0 to 12.5 plus an extra 0.5 prints "3.000s".
    if (report.startTime->machAbsTimeSeconds() > 0 && report.endTime->machAbsTimeSeconds() > 0) {
      duration = report.endTime->machAbsTimeSeconds() - report.startTime->machAbsTimeSeconds();
    } else if (report.startTime->wallTime() > 0 && report.endTime->wallTime() > 0) {
      duration = report.endTime->wallTime() - report.startTime->wallTime();
    }
  }
  if (store.extraDuration() > 0) duration += store.extraDuration();
  Field(out, "Duration",
        Seconds(duration) + (store.durationNote() ? " (" + *store.durationNote() + ")" : ""));
  std::string steps = std::to_string(report.numSamples);
  if (store.attemptedSamplingInterval() > 0) {
    char interval[64];
    // The interval is held in seconds: 0.01 prints as "10ms" and 0.0005 as "0.5ms", because %g
    // drops trailing zeros.
    std::snprintf(interval, sizeof interval, " (%gms sampling interval)",
                  store.attemptedSamplingInterval() * 1000.0);
    steps += interval;
  }
  if (store.stepsNote()) steps += ", " + *store.stepsNote();
  Field(out, "Steps", steps);
  // An empty range has no meaningful first and last. The display base is added to both ends:
  // indexes 0 to 9 with a base of 1 print as "1-10", followed by the store's total.
  if (!report.range.empty) {
    Field(out, "Samples",
          std::to_string(report.range.first + report.range.displayIndexBase) + "-" +
              std::to_string(report.range.last + report.range.displayIndexBase) + " of " +
              std::to_string(store.numSamples()));
  }
  if (auto reason = store.reason()) Field(out, "Reason", *reason);
  if (auto event = store.event()) Field(out, "Event", *event);
  if (auto note = store.eventNote()) Field(out, "Event note", *note);
  if (auto signature = store.signature()) Field(out, "Signature", *signature);
  if (auto action = store.actionTaken()) Field(out, "Action taken", *action);
  // The limit decides whether the line appears. With a limit of 0 the used amount is not shown
  // either; wakeups and writes below follow the same rule.
  if (store.cpuLimit() > 0) {
    char text[128];
    std::snprintf(text, sizeof text, "%.2fs over %.2fs (limit %.2fs over %.2fs)", store.cpuUsed(),
                  store.cpuDuration(), store.cpuLimit(), store.cpuLimitDuration());
    Field(out, "CPU", text);
  }
  if (store.numWakeupsLimit() > 0) {
    char text[128];
    std::snprintf(text, sizeof text, "%" PRIu64 " over %.2fs (limit %" PRIu64 " over %.2fs)",
                  store.numWakeups(), store.wakeupsDuration(), store.numWakeupsLimit(),
                  store.wakeupsLimitDuration());
    Field(out, "Wakeups", text);
  }
  if (store.bytesWrittenLimit() > 0) {
    char text[128];
    std::snprintf(text, sizeof text, "%" PRIu64 " bytes over %.2fs (limit %" PRIu64 " bytes over %.2fs)",
                  store.bytesWritten(), store.writeDuration(), store.bytesWrittenLimit(),
                  store.writeLimitDuration());
    Field(out, "Writes", text);
  }
  if (extras.incidentUUID) Field(out, "Incident Identifier", extras.incidentUUID->UUIDString());
  if (extras.shareWithAppDevs) Field(out, "Shared with developers", "yes");
  Field(out, "Report mode", options.printHeavyStacks() ? "heavy" : "timeline");
  for (const std::string& note : report.optionsWithoutEffect) Field(out, "Note", note);
  for (const std::string& note : store.dataNotes()) Field(out, "Note", note);
  if (auto custom = store.customOutput()) MultiLineField(out, "Output", *custom);
  out.endLine();
  if (extras.headerNote) {
    std::string note = *extras.headerNote;
    // Each note line on its own; control characters are left out.
    std::size_t start = 0;
    // These lines carry no key, unlike those of MultiLineField, and the empty rest after a final
    // newline is kept: "a\n" prints "a" and an empty line before the closing one.
    while (start <= note.size()) {
      std::size_t newline = note.find('\n', start);
      out << KvReportSafeText(
          note.substr(start, newline == std::string::npos ? std::string::npos : newline - start));
      out.endLine();
      if (newline == std::string::npos) break;
      start = newline + 1;
    }
    out.endLine();
  }
}

void WriteImages(Out& out, const KvReportProcess& process, bool sanitize) {
  out << "Binary Images:";
  out.endLine();
  std::size_t nameWidth = 0;
  // A first pass finds the longest name so that the UUID column lines up. Widths are counted in
  // bytes.
  for (const KvReportImage& image : process.images) nameWidth = std::max(nameWidth, image.displayName.size());
  for (const KvReportImage& image : process.images) {
    char start[40];
    // The "*" of a kernel image is joined to the address before padding, so it sits directly in
    // front of "0x" and the addresses stay right-aligned.
    std::snprintf(start, sizeof start, "%s0x%" PRIx64, image.isKernel ? "*" : "", image.start);
    out.format("%22s - %#18" PRIx64 "  ", start, image.end);
    // nameWidth is the maximum over the same list, so this is at least one blank and the unsigned
    // subtraction cannot wrap.
    out << image.displayName << std::string(nameWidth + 1 - image.displayName.size(), ' ');
    out << '<' << image.binary->UUIDString() << '>';
    // Only absolute paths are printed here; the JSON writer gives any path that is not empty.
    if (image.loadInfo && !image.loadInfo->path.empty() && image.loadInfo->path.front() == '/') {
      out << "  " << KvReportPath(image.loadInfo->path, sanitize);
    }
    out.endLine();
  }
  out.endLine();
}

void WriteMicrokestromCounts(Out& out, const KvReportProcess& process) {
  // Indexed by the position in microkestromsByKind, so the order must match the model's and the
  // list must be at least as long. A new kind needs a name here, and the test for index 5 below
  // has to keep pointing at "unknown".
  static constexpr const char* kKinds[] = {"interrupt", "timer", "io", "pmi", "macf", "unknown"};
  std::string counts;
  for (std::size_t i = 0; i < process.microkestromsByKind.size(); ++i) {
    // An unknown kind is named only when there is one.
    if (i == 5 && process.microkestromsByKind[i] == 0) continue;
    if (!counts.empty()) counts += ", ";
    counts += std::string(kKinds[i]) + " " + std::to_string(process.microkestromsByKind[i]);
  }
  Field(out, "Microkestroms", counts);
  if (process.microkestromIoBytes > 0)
    Field(out, "Bytes written", KvFormattedBytes(process.microkestromIoBytes));
}

void WriteProcess(Out& out, const KvReportProcess& process, const KvSamplePrintOptions& options,
                  bool sanitize) {
  // A microkestrom report heads each process with what it was sampled for.
  Field(out, options.microkestromsFormat() ? "Voltrum for" : "Process",
        process.name + " [" + std::to_string(process.pid) + "]");
  if (!process.path.empty()) Field(out, "Path", process.path);
  // A parent of 0 is printed for ordinary processes but left out for pid 0 and 1, where it would
  // say nothing.
  if (process.task->parentPid() > 0 || process.pid > 1)
    Field(out, "Parent", "[" + std::to_string(process.task->parentPid()) + "]");
  Field(out, "UID", std::to_string(process.task->uid()));
  if (process.task->startTime() > 0) Field(out, "Started", LocalTime(process.task->startTime()));
  if (process.task->footprintBytes() > 0) {
    // Whole kilobytes, rounded down: 1536 bytes print as "1 KB".
    Field(out, "Footprint", std::to_string(process.task->footprintBytes() / 1024) + " KB");
  }
  // Unknown is kept apart from zero, so a process that used no measurable time shows "0.000s".
  Field(out, "CPU time",
        process.cpuTimeKnown ? Seconds(static_cast<double>(process.cpuTimeNs) / 1e9) : "unknown");
  std::string samples = std::to_string(process.numSamples);
  // The index range is added only when there are samples to give it meaning.
  if (process.numSamples > 0) {
    samples += " (" + std::to_string(process.firstIndex) + "-" + std::to_string(process.lastIndex) + ")";
  }
  Field(out, "Num samples", samples);
  if (process.suspendedSamples > 0)
    Field(out, "Suspended", std::to_string(process.suspendedSamples) + " samples");
  if (options.microkestromsFormat()) WriteMicrokestromCounts(out, process);
  if (process.threadsOmittedByFilters > 0) {
    Field(out, "Threads omitted",
          std::to_string(process.threadsOmittedByFilters) + " (no stack passed the filters)");
  }
  if (process.idleWorkQueueThreadsOmitted > 0) {
    Field(out, "Idle work queue", std::to_string(process.idleWorkQueueThreadsOmitted) + " threads omitted");
  }
  out.endLine();

  if (options.printSpinSignatureStack() && process.isTarget) WriteSpinSignatureStack(out, process);
  // Either one tree for the whole process or one per thread, never both; with a process tree the
  // single threads get no lines of their own.
  if (process.processTree) {
    out << "Call tree of all " << std::to_string(process.threads.size()) << " threads:";
    out.endLine();
    WriteTree(out, process, *process.processTree, options);
  } else {
    for (const KvReportThread& thread : process.threads) {
      out.format("Thread 0x%" PRIx64, thread.tid);
      if (!thread.name.empty()) out << "    \"" << thread.name << '"';
      if (thread.isMain) out << "  main thread";
      if (thread.isTarget) out << "  target thread";
      out << "  " << std::to_string(thread.numSamples) << (thread.numSamples == 1 ? " sample" : " samples");
      out << " (" << std::to_string(thread.firstIndex) << "-" << std::to_string(thread.lastIndex) << ")";
      if (thread.priorityKnown) {
        out.format("  priority %d (base %d)", thread.highestPriority, thread.highestBasePriority);
      } else {
        out << "  priority unknown";
      }
      out << "  cpu time "
          << (thread.cpuTimeKnown ? Seconds(static_cast<double>(thread.cpuTimeNs) / 1e9) : "unknown");
      if (thread.truncatedStacks > 0) {
        out << "  " << std::to_string(thread.truncatedStacks) << " truncated stacks";
        if (thread.patchedStacks > 0) out << " (" << std::to_string(thread.patchedStacks) << " patched)";
      }
      out.endLine();
      WriteTree(out, process, thread.tree, options);
    }
  }
  // Called even when there are no images, so each process section ends with its one "Binary
  // Images:" line.
  WriteImages(out, process, sanitize);
}

void WriteFooter(Out& out, const KvReport& report) {
  // Counts the threads listed in the report's processes, under both the per-process and the
  // per-thread layout.
  std::uint64_t threads = 0;
  for (const KvReportProcess& process : report.processes) threads += process.threads.size();
  Field(out, "Summary",
        std::to_string(report.processes.size()) + " processes, " + std::to_string(threads) + " threads, " +
            std::to_string(report.numSamples) + " samples");
  if (report.processesOmitted > 0) {
    Field(out, "Processes omitted",
          std::to_string(report.processesOmitted) + " (nothing passed the filters)");
  }
}

// JSON.

// The length of the well-formed UTF-8 sequence at text[i], 0 when there is none.
std::size_t Utf8Length(const std::string& text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = byte(i);
  // The leading bits of the first byte give the length: 0xC3 shifted right by 5 is 6, so two
  // bytes. Continuation bytes (0x80 to 0xBF) and 0xF8 upwards match no pattern and give 0.
  std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  // A sequence cut off by the end of the text is refused here, before the checks below read its
  // later bytes.
  if (length == 0 || i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  if (length == 2 && c < 0xC2) return 0;                          // overlong
  if (length == 3 && c == 0xE0 && byte(i + 1) < 0xA0) return 0;   // overlong
  if (length == 3 && c == 0xED && byte(i + 1) >= 0xA0) return 0;  // surrogate
  // The four-byte limits: 0xF0 with a second byte below 0x90 is overlong, and 0xF4 with 0x90 or
  // more lies beyond U+10FFFF, the last code point.
  if (length == 4 && (c > 0xF4 || (c == 0xF0 && byte(i + 1) < 0x90) || (c == 0xF4 && byte(i + 1) >= 0x90)))
    return 0;
  return length;
}

// Names come from processes and files: bytes that are not UTF-8 become
// U+FFFD so the document stays valid JSON.
void JsonString(Out& out, const std::string& text) {
  out << '"';
  // The loop has no step of its own; each path through the body must advance i, or it would never
  // end.
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t length = Utf8Length(text, i);
    if (length == 0) {
      out << "\ufffd";
      // Moves on by one byte only, so the next byte gets its own chance to start a character: E2
      // 82 41 becomes two replacement characters and "A".
      ++i;
      continue;
    }
    if (length > 1) {
      out << text.substr(i, length);
    } else if (c == '"') {
      out << "\\\"";
    } else if (c == '\\') {
      out << "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      out.format("\\u%04x", c);
    } else {
      out << static_cast<char>(c);
    }
    i += length;
  }
  out << '"';
}

void JsonTree(Out& out, const KvReportProcess& process,
              const std::vector<std::unique_ptr<KvCallTreeNode>>& nodes, bool timeline,
              std::uint64_t omitBelow) {
  out << '[';
  // A flag rather than an index: when the first nodes fall below the limit, testing the index
  // would put a comma in front of the first one written.
  bool first = true;
  for (const auto& node : nodes) {
    if (omitBelow > 0 && node->count < omitBelow) continue;
    if (!first) out << ',';
    first = false;
    out << "{\"count\":" << std::to_string(node->count);
    if (timeline) {
      out << ",\"start\":" << std::to_string(node->firstIndex)
          << ",\"end\":" << std::to_string(node->lastIndex);
      if (node->state != kKvCallTreeNoState) {
        out << ",\"state\":";
        JsonString(out, KvReportStateName(node->state));
      }
    }
    if (!node->isFrame()) {
      out << ",\"text\":";
      JsonString(out, node->nonFrameText);
    } else {
      out << ",\"address\":" << std::to_string(node->frame.address);
      out << ",\"kernel\":" << (node->frame.isKernel ? "true" : "false");
      // May be null for a frame that has no recorded info; the image members are then left out and
      // the symbol list falls back to the kernel's name.
      const KvReportFrameInfo* info = process.frameInfo(node->frame);
      if (info && info->imageIndex >= 0) {
        out << ",\"image\":";
        JsonString(out, process.images[static_cast<std::size_t>(info->imageIndex)].displayName);
        out << ",\"offsetIntoImage\":" << std::to_string(info->offsetIntoImage);
      }
      // Inlined functions stay together in this one array, where the text report spreads them over
      // several levels. The array is written even when it is empty.
      out << ",\"symbols\":[";
      if (info) {
        for (std::size_t i = 0; i < info->symbols.size(); ++i) {
          const KvReportSymbol& symbol = info->symbols[i];
          if (i) out << ',';
          out << "{\"name\":";
          JsonString(out, symbol.name);
          out << ",\"offset\":" << std::to_string(symbol.offsetIntoSymbol);
          if (symbol.source) {
            out << ",\"file\":";
            JsonString(out, symbol.source->fileName());
            out << ",\"line\":" << std::to_string(symbol.source->lineNum());
            out << ",\"column\":" << std::to_string(symbol.source->columnNum());
          }
          out << '}';
        }
      }
      // The kernel's own symbol is used only when the model has none, the same order of preference
      // as in KvReportFrameBodies.
      if ((!info || info->symbols.empty()) && node->frame.kernelSymbol) {
        out << "{\"name\":";
        JsonString(out, *node->frame.kernelSymbol);
        out << ",\"offset\":" << std::to_string(node->frame.kernelSymbolOffset) << '}';
      }
      out << ']';
    }
    out << ",\"children\":";
    // Recursion as deep as the call tree; a leaf gets an empty array, so the member is there for
    // each node.
    JsonTree(out, process, node->children, timeline, omitBelow);
    out << '}';
  }
  out << ']';
}

}  // namespace

std::vector<std::string> KvReportFrameBodies(const KvReportProcess& process, const KvCallTreeFrame& frame) {
  const KvReportFrameInfo* info = process.frameInfo(frame);
  const std::string* label = nullptr;
  std::uint64_t offset = 0;
  // A negative index means that no image covers the address. label then stays null and FormatBody
  // leaves out the whole bracket.
  if (info && info->imageIndex >= 0) {
    label = &process.images[static_cast<std::size_t>(info->imageIndex)].displayName;
    offset = info->offsetIntoImage;
  }
  std::vector<std::string> bodies;
  if (info && !info->symbols.empty()) {
    for (const KvReportSymbol& symbol : info->symbols) {
      bodies.push_back(
          FormatBody(&symbol.name, symbol.offsetIntoSymbol, symbol.hasOffset, symbol.source, label, offset));
    }
    return bodies;
  }
  if (frame.kernelSymbol) {
    std::string name = KvReportSafeText(*frame.kernelSymbol);
    bodies.push_back(FormatBody(&name, frame.kernelSymbolOffset, true, std::nullopt, label, offset));
    return bodies;
  }
  bodies.push_back(FormatBody(nullptr, 0, false, std::nullopt, label, offset));
  return bodies;
}

void KvReportWriteText(std::FILE* stream, const KvReport& report, const KvSampleStore& store,
                       const KvSamplePrintOptions& options, const KvReportExtras& extras) {
  // Destroyed on return, so the text is complete on the stream before the caller appends anything
  // after it.
  Out out(stream);
  if (options.displayHeader()) WriteHeader(out, report, store, options, extras);
  if (options.displayBody()) {
    for (const KvReportProcess& process : report.processes)
      WriteProcess(out, process, options, report.sanitizePaths);
  }
  if (options.displayFooter()) WriteFooter(out, report);
}

void KvReportWriteJson(std::FILE* stream, const KvReport& report, const KvSampleStore& store,
                       const KvSamplePrintOptions& options, const KvReportExtras& extras) {
  Out out(stream);
  const bool timeline = !options.printHeavyStacks();
  // Written whatever the options say, so the sections after it can each begin with a comma even
  // when others are switched off.
  out << "{\"reportVersion\":" << std::to_string(kKvReportVersion);
  if (options.displayHeader()) {
    out << ",\"header\":{\"mode\":";
    JsonString(out, timeline ? "timeline" : "heavy");
    out << ",\"numSamples\":" << std::to_string(report.numSamples);
    if (!report.range.empty) {
      out << ",\"firstIndex\":" << std::to_string(report.range.first + report.range.displayIndexBase);
      out << ",\"lastIndex\":" << std::to_string(report.range.last + report.range.displayIndexBase);
    }
    // The model's raw wall time, without the epoch offset that LocalTime adds for the text report.
    if (report.startTime) out.format(",\"startWallTime\":%.3f", report.startTime->wallTime());
    if (report.endTime) out.format(",\"endWallTime\":%.3f", report.endTime->wallTime());
    // Writes a member only when it has a value, so absent facts are missing rather than null. The
    // key is not escaped and must be a plain literal.
    auto text = [&](const char* key, const std::optional<std::string>& value) {
      if (!value) return;
      out << ",\"" << key << "\":";
      JsonString(out, *value);
    };
    text("osVersion", store.osVersion());
    text("architecture", store.machineArchitecture());
    text("hardwareModel", store.hardwareModel());
    text("reason", store.reason());
    text("event", store.event());
    text("eventNote", store.eventNote());
    text("signature", store.signature());
    text("stepsNote", store.stepsNote());
    text("durationNote", store.durationNote());
    text("actionTaken", store.actionTaken());
    text("customOutput", store.customOutput());
    text("headerNote", extras.headerNote);
    if (extras.incidentUUID) text("incidentIdentifier", extras.incidentUUID->UUIDString());
    // A negative id means there is no target; 0 is a valid pid and is written.
    if (store.targetProcessId() >= 0) out << ",\"targetPid\":" << std::to_string(store.targetProcessId());
    out << ",\"notes\":[";
    for (std::size_t i = 0; i < report.optionsWithoutEffect.size(); ++i) {
      if (i) out << ',';
      JsonString(out, report.optionsWithoutEffect[i]);
    }
    out << "]}";
  }
  if (options.displayBody()) {
    out << ",\"processes\":[";
    for (std::size_t p = 0; p < report.processes.size(); ++p) {
      const KvReportProcess& process = report.processes[p];
      if (p) out << ',';
      out << "{\"pid\":" << std::to_string(process.pid) << ",\"name\":";
      JsonString(out, process.name);
      out << ",\"path\":";
      JsonString(out, process.path);
      out << ",\"numSamples\":" << std::to_string(process.numSamples);
      out << ",\"target\":" << (process.isTarget ? "true" : "false");
      if (process.processTree) {
        out << ",\"callTree\":";
        JsonTree(out, process, process.processTree->roots(), timeline, options.omitFramesBelowSampleCount());
      }
      out << ",\"threads\":[";
      for (std::size_t t = 0; t < process.threads.size(); ++t) {
        const KvReportThread& thread = process.threads[t];
        if (t) out << ',';
        out << "{\"tid\":" << std::to_string(thread.tid) << ",\"name\":";
        JsonString(out, thread.name);
        out << ",\"main\":" << (thread.isMain ? "true" : "false");
        out << ",\"numSamples\":" << std::to_string(thread.numSamples);
        out << ",\"firstIndex\":" << std::to_string(thread.firstIndex);
        out << ",\"lastIndex\":" << std::to_string(thread.lastIndex);
        // Threads are listed in both layouts, but carry a tree only when the process has none, so
        // samples do not appear twice.
        if (!process.processTree) {
          out << ",\"callTree\":";
          JsonTree(out, process, thread.tree.roots(), timeline, options.omitFramesBelowSampleCount());
        }
        out << '}';
      }
      out << "],\"binaryImages\":[";
      for (std::size_t i = 0; i < process.images.size(); ++i) {
        const KvReportImage& image = process.images[i];
        if (i) out << ',';
        out << "{\"name\":";
        JsonString(out, image.displayName);
        out << ",\"uuid\":";
        JsonString(out, image.binary->UUIDString());
        out << ",\"start\":" << std::to_string(image.start) << ",\"end\":" << std::to_string(image.end);
        out << ",\"kernel\":" << (image.isKernel ? "true" : "false");
        if (image.loadInfo && !image.loadInfo->path.empty()) {
          out << ",\"path\":";
          JsonString(out, KvReportPath(image.loadInfo->path, report.sanitizePaths));
        }
        out << '}';
      }
      out << "]}";
    }
    out << ']';
  }
  if (options.displayFooter()) {
    out << ",\"processesOmitted\":" << std::to_string(report.processesOmitted);
  }
  if (!extras.binaryFormat.empty()) {
    out << ",\"" << kKvBinaryFormatJsonMember << "\":\"";
    // In pieces, so a large store is never held as one more whole copy.
    constexpr std::size_t kPiece = 3 * 16384;
    // A piece is a multiple of 3 bytes because base64 turns 3 bytes into 4 characters: full pieces
    // need no padding and join into one valid string. 100000 bytes go out as 49152, 49152 and
    // 1696, and only the last can end in "=".
    for (std::size_t at = 0; at < extras.binaryFormat.size(); at += kPiece) {
      out << KvBase64Encode(
          extras.binaryFormat.subspan(at, std::min(kPiece, extras.binaryFormat.size() - at)));
      // A full piece encodes to 65536 characters, which reaches kFlushAt, so the buffer is emptied
      // after each one instead of growing with the store.
      out.flushIfFull();
    }
    out << '"';
  }
  out << '}';
  out.endLine();
}

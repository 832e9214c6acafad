// Reports written by the project's own sample printer, read back: a heavy
// report comes out byte for byte; a timeline report printed heavy merges into
// the printer's own heavy trees; an index range and a count threshold give
// what the printer itself gives for that range and threshold. The stores are
// a frozen one over the symbol fixture's images and live captures of the
// chain fixture.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/calyxon/KvSamplePrinter.h"
#include "platform/calyxon/KvSampleStore.h"
#include "platform/calyxon/KvSymbolication.h"
#include "platform/kestrom/Kestrom.h"
#include "tests/support/FrozenStore.h"
#include "tests/support/TestSupport.h"
#include "tests/unit/platform/kestrom/FixtureProcess.h"
#include "tests/unit/textreport/ReparseSupport.h"

using textreport_test::ParseResult;
using textreport_test::ParseText;

namespace {

// ---- stores ----

using FixtureFacts = testsupport::SymbolFixtureFacts;
using testsupport::CapturedThread;

// An image without a file behind it gets the capture's stable UUID for a
// file without build-id.
KvCapturedImage Image(const std::string& path, std::uint64_t base, std::uint64_t size) {
  return testsupport::CapturedImageOfFile(path, base, size,
                                          KvUuid::FromFileIdentity(path, 0, 0, 0, timespec{}));
}

constexpr std::uint64_t kExeBase = 0x555500000000;
constexpr std::uint64_t kLibBase = 0x7f1000000000;
constexpr std::uint64_t kLibcBase = 0x7f2000000000;  // no file behind it

// Twelve samples of a process whose threads change stacks and states from
// sample to sample, so that the timeline has many stretches per tree: the
// main thread in the kernel throughout, a worker moving between three
// places, a thread that comes and goes in the middle and one whose stack is
// never captured; beside it a second process and a kernel thread.
std::shared_ptr<KvSampleStore> FrozenStore(const FixtureFacts& f) {
  const std::uint64_t leaf = kExeBase + (f.pcLeaf - f.exeLow);
  const std::uint64_t outer = kLibBase + (f.pcOuter - f.libLow);
  const std::uint64_t libc = kLibcBase + 0x1234;
  testsupport::FrozenStoreBuilder builder;
  for (int i = 0; i < 12; ++i) {
    std::uint64_t abs = 100'000'000'000ull + static_cast<std::uint64_t>(i) * 10'000'000ull;
    KvSampleCapture& capture = builder.addSample(abs, abs + 5'000'000'000ull, 800000000.0 + i * 0.01);
    KvCapturedTask task;
    task.pid = 4242;
    task.parentPid = 1;
    task.commandName = "hv_symbols_fixt";
    task.executablePath = f.exe;
    task.hasLoadInfo = true;
    task.images = {Image(f.exe, kExeBase, 0x5000), Image(f.lib, kLibBase, 0x5000),
                   Image("/nonexistent/libc.so.6", kLibcBase, 0x200000)};
    KvCapturedThread main = CapturedThread(4242, "main", KvThreadRunState::kSleeping, {libc, outer, leaf});
    main.kernelFrames = {0xffffffff81000010, 0xffffffff81000200};
    main.kernelSymbols = {"do_select", "entry_SYSCALL_64"};
    main.kernelSymbolOffsets = {0x10, 0x20};
    main.waitChannel = "do_select";
    task.threads.push_back(main);
    static const int kWorkerPlace[12] = {0, 0, 1, 2, 2, 0, 1, 1, 1, 2, 0, 0};
    switch (kWorkerPlace[i]) {
      case 0:
        task.threads.push_back(
            CapturedThread(4243, "worker", KvThreadRunState::kRunning, {libc + 0x10, outer, leaf}));
        break;
      case 1:
        task.threads.push_back(CapturedThread(4243, "worker", KvThreadRunState::kRunnable, {libc, leaf}));
        break;
      default:
        task.threads.push_back(
            CapturedThread(4243, "worker", KvThreadRunState::kRunning, {libc + 0x40, leaf}));
        break;
    }
    if (i >= 3 && i < 9) {
      // Each place keeps its state, so that merged lines stay one node.
      task.threads.push_back(CapturedThread(4244, "visitor",
                                            i % 3 ? KvThreadRunState::kRunning : KvThreadRunState::kSleeping,
                                            {libc + 0x80 + static_cast<std::uint64_t>(i % 3), leaf}));
    }
    // A thread whose stack is never captured prints a "<...>" line.
    KvCapturedThread stackless = CapturedThread(4245, "stackless", KvThreadRunState::kSleeping, {});
    stackless.userStackStop = KvUnwindStop::kNotStopped;
    task.threads.push_back(stackless);
    capture.tasks.push_back(task);

    // A second process with its own image list, and the kernel's thread.
    KvCapturedTask other;
    other.pid = 77;
    other.parentPid = 1;
    other.commandName = "other";
    other.executablePath = f.exe;
    other.hasLoadInfo = true;
    other.images = {Image(f.exe, 0x400000, 0x5000),
                    Image("/nonexistent/libother.so", 0x7f3000000000, 0x1000)};
    other.threads.push_back(CapturedThread(
        77, "", KvThreadRunState::kSleeping,
        {0x7f3000000100 + static_cast<std::uint64_t>(i / 6), 0x400000 + (f.pcLeaf - f.exeLow)}));
    capture.tasks.push_back(other);
    KvCapturedTask kernel;
    kernel.pid = 0;
    kernel.commandName = "kernel";
    KvCapturedThread softirq;
    softirq.tid = 14;
    softirq.name = "ksoftirqd/0";
    softirq.runState = i % 4 ? KvThreadRunState::kSleeping : KvThreadRunState::kRunning;
    softirq.waitChannel = "smpboot_thread_fn";
    softirq.kernelFrames = {0xffffffff81000400 + static_cast<std::uint64_t>(i % 4 ? 0 : 8),
                            0xffffffff81000300};
    softirq.kernelSymbols = {i % 4 ? "schedule" : "run_ksoftirqd", "smpboot_thread_fn"};
    softirq.kernelSymbolOffsets = {static_cast<std::uint64_t>(i % 4 ? 0 : 8), 0x40};
    kernel.threads.push_back(softirq);
    capture.tasks.push_back(kernel);
  }
  StatusOr<std::shared_ptr<KvSampleStore>> store = builder.freeze(4242, 0.01);
  EXPECT_TRUE(store.ok()) << store.status().describe();
  return store.ok() ? *store : nullptr;
}

struct ConfigDeleter {
  void operator()(kestrom_config* config) const { (void)kestrom_config_dealloc(config); }
};

// `count` live captures of one process; the errno of the first failure.
int CaptureStore(pid_t pid, int count, std::shared_ptr<KvSampleStore>& store) {
  std::unique_ptr<kestrom_config, ConfigDeleter> config(kestrom_config_create());
  (void)kestrom_config_set_flags(config.get(), 0x0DA1200B);
  (void)kestrom_config_set_pid(config.get(), pid);
  store = KvSampleStore::createForLiveSampling();
  for (int i = 0; i < count; ++i) {
    int result = kestrom_capture_with_config(config.get());
    if (result != 0) return result;
    auto* data = static_cast<const std::uint8_t*>(kestrom_config_get_kestrom_buffer(config.get()));
    std::vector<std::uint8_t> bytes(data, data + kestrom_config_get_kestrom_size(config.get()));
    (void)kestrom_config_dealloc_buffer(config.get());
    if (!store->addTelvarKestrom(bytes).ok()) return EBADMSG;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  store->setTargetProcessId(pid);
  store->postprocess();
  return 0;
}

struct PrintSettings {
  bool heavy = true;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t threshold = 0;
};

std::string Print(const std::shared_ptr<KvSampleStore>& store, PrintSettings settings) {
  std::shared_ptr<KvSamplePrinter> printer = KvSamplePrinter::createWithSampleStore(store);
  printer->options()->setPrintHeavyStacks(settings.heavy);
  printer->options()->setOmitFramesBelowSampleCount(settings.threshold);
  if (settings.start != 0 || settings.end != 0)
    printer->filterToDisplayTimeIndexStart(settings.start, settings.end);
  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* stream = ::open_memstream(&data, &size);
  printer->printToStream(stream);
  std::fclose(stream);
  std::string text(data, size);
  std::free(data);
  return text;
}

ParseResult Reparse(const std::string& report, bool heavy, int start = 0, int end = 0, int threshold = 0) {
  HvTextualReportParser parser;
  parser.setIsHeavy(heavy);
  parser.setStartIndex(start);
  parser.setEndIndex(end);
  parser.setOmitFramesBelowSampleCount(threshold);
  return ParseText(parser, report);
}

// ---- call trees of a report ----

// One call-tree line as fields, without the column layout (whose width the
// reparser sets by its own rule in tree mode).
struct TreeLine {
  int depth = 0;
  bool isKernel = false;
  long long count = 0;
  std::string frame;  // the body and the bracketed address, or "<...>"
  std::string state;
  std::string range;
  bool operator==(const TreeLine&) const = default;
};

std::ostream& operator<<(std::ostream& out, const TreeLine& line) {
  return out << line.depth << (line.isKernel ? "*" : " ") << line.count << " " << line.frame << " {"
             << line.state << "} " << line.range;
}

// The trees of a report by process and thread ("Process: ... / Thread 0x..."),
// empty trees left out. Lines are taken apart by their fixed layout: indent,
// count, body up to the address, then state and range.
std::map<std::string, std::vector<TreeLine>> Trees(const std::string& report) {
  std::map<std::string, std::vector<TreeLine>> trees;
  std::istringstream in(report);
  std::string process, key;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Process:", 0) == 0) {
      process = line;
      key.clear();
      continue;
    }
    if (line.rfind("Thread ", 0) == 0) {
      key = process + " / " + line.substr(0, line.find(' ', 7));
      continue;
    }
    if (line.empty() || line[0] != ' ' || key.empty()) {
      key.clear();
      continue;
    }
    TreeLine tree;
    std::size_t at = line.find_first_not_of(' ');
    if (line[at] == '*') {
      tree.isKernel = true;
      ++at;
    }
    tree.depth = (static_cast<int>(at) - 2) / 2;
    std::size_t digits = line.find_first_not_of("0123456789", at);
    tree.count = std::stoll(line.substr(at, digits - at));
    std::size_t body = line.find_first_not_of(' ', digits);
    // A frame ends at its address, a non-frame line at its angle bracket.
    std::size_t close = line[body] == '<' ? line.rfind('>') : line.rfind(']');
    EXPECT_NE(close, std::string::npos) << line;
    if (close == std::string::npos) continue;
    tree.frame = line.substr(body, close + 1 - body);
    std::string rest = line.substr(close + 1);
    if (rest.rfind(" (", 0) == 0) {
      std::size_t end = rest.find(')');
      tree.state = rest.substr(2, end - 2);
      rest = rest.substr(end + 1);
    }
    if (!rest.empty()) tree.range = rest.substr(1);
    trees[key].push_back(tree);
  }
  return trees;
}

// What a report leaves of the trees when states are not looked at: the
// printer's heavy trees carry none.
std::map<std::string, std::vector<TreeLine>> WithoutStates(
    std::map<std::string, std::vector<TreeLine>> trees) {
  for (auto& [key, lines] : trees)
    for (TreeLine& line : lines) line.state.clear();
  return trees;
}

void ExpectSameTrees(const std::map<std::string, std::vector<TreeLine>>& expected,
                     const std::map<std::string, std::vector<TreeLine>>& actual) {
  for (const auto& [key, lines] : expected) {
    auto found = actual.find(key);
    ASSERT_NE(found, actual.end()) << key;
    EXPECT_EQ(found->second, lines) << key;
  }
  for (const auto& [key, lines] : actual) EXPECT_EQ(expected.count(key), 1u) << key;
}

// The trees with siblings that differ in nothing but their state merged
// (counts summed, children merged alike) and siblings put in the order of
// their text, so that trees of different sibling order compare.
std::vector<TreeLine> MergeStateSplits(const std::vector<TreeLine>& lines) {
  struct Node {
    TreeLine line;
    std::vector<Node> children;
  };
  std::vector<Node> roots;
  std::vector<std::vector<Node>*> path = {&roots};
  for (const TreeLine& line : lines) {
    std::size_t depth = static_cast<std::size_t>(line.depth);
    if (depth + 1 > path.size()) return lines;  // not a tree: compared as it is
    path.resize(depth + 1);
    path.back()->push_back(Node{line, {}});
    path.push_back(&path.back()->back().children);
  }
  std::function<void(std::vector<Node>&)> merge = [&](std::vector<Node>& siblings) {
    std::vector<Node> merged;
    for (Node& node : siblings) {
      node.line.state.clear();
      auto same = std::find_if(merged.begin(), merged.end(), [&](const Node& other) {
        return other.line.isKernel == node.line.isKernel && other.line.frame == node.line.frame;
      });
      if (same == merged.end()) {
        merged.push_back(std::move(node));
      } else {
        same->line.count += node.line.count;
        for (Node& child : node.children) same->children.push_back(std::move(child));
      }
    }
    std::sort(merged.begin(), merged.end(),
              [](const Node& a, const Node& b) { return a.line.frame < b.line.frame; });
    for (Node& node : merged) merge(node.children);
    siblings = std::move(merged);
  };
  merge(roots);
  std::vector<TreeLine> out;
  std::function<void(const std::vector<Node>&)> flatten = [&](const std::vector<Node>& siblings) {
    for (const Node& node : siblings) {
      out.push_back(node.line);
      flatten(node.children);
    }
  };
  flatten(roots);
  return out;
}

std::map<std::string, std::vector<TreeLine>> MergedStateSplits(
    std::map<std::string, std::vector<TreeLine>> trees) {
  for (auto& [key, lines] : trees) lines = MergeStateSplits(lines);
  return trees;
}

// ---- the stores under test ----

struct StoreCase {
  const char* name;
  // Every frame of a tree is seen in one state only (see PrinterRoundTripMerged).
  bool steadyStates;
  // Null with a reason in skip when the store cannot be made here.
  std::function<std::shared_ptr<KvSampleStore>(std::string& skip)> make;
};

void PrintTo(const StoreCase& store, std::ostream* out) {
  *out << store.name;
}

std::shared_ptr<KvSampleStore> MakeFrozen(std::string& skip) {
  static const std::optional<FixtureFacts> facts =
      testsupport::ReadSymbolFixtureFacts(testsupport::BuiltProgram("hv_symbols_fixture"));
  if (!facts) {
    skip = "the symbol fixture program is not built or failed";
    return nullptr;
  }
  return FrozenStore(*facts);
}

// Eight captures of the chain fixture, its chain thread spinning, its other
// threads blocked, with their real images and kernel frames.
std::shared_ptr<KvSampleStore> MakeLiveSpinning(std::string& skip) {
  if (::geteuid() != 0) {
    skip = "live captures need root";
    return nullptr;
  }
  auto fixture =
      kestromtest::FixtureProcess::start(testsupport::BuiltProgram("hv_fixture_chain"), {"--threads", "2"});
  if (!fixture) {
    skip = "the chain fixture did not start";
    return nullptr;
  }
  std::shared_ptr<KvSampleStore> store;
  int result = CaptureStore(fixture->pid(), 8, store);
  if (result != 0) {
    skip = std::string("capture failed: ") + std::strerror(result);
    return nullptr;
  }
  return store;
}

class PrinterRoundTrip : public testing::TestWithParam<StoreCase> {
 protected:
  void SetUp() override {
    std::string skip;
    store_ = GetParam().make(skip);
    if (!store_) HV_SKIP_OR_FAIL(skip.c_str());
  }
  std::shared_ptr<KvSampleStore> store_;
};

// Merging a timeline report into heavy trees keeps lines with different
// states apart (the state is part of a tree node; the printer writes it on the
// innermost line of each stretch), while the printer's heavy trees carry no
// state. Where every frame is seen in one state only the trees are the same,
// sibling order included; elsewhere (live captures: a thread caught running
// or waiting for a CPU at one frame, a frame innermost in some samples only)
// they are the same once the reparser's state splits are merged again, and
// a count threshold, which weighs each node on its own, is compared only on
// the former.
class PrinterRoundTripMerged : public PrinterRoundTrip {
 protected:
  void expectSameMergedTrees(const std::string& printersHeavy, const std::string& reparsed) {
    auto expected = Trees(printersHeavy);
    auto actual = WithoutStates(Trees(reparsed));
    if (GetParam().steadyStates) {
      ExpectSameTrees(expected, actual);
    } else {
      ExpectSameTrees(MergedStateSplits(expected), MergedStateSplits(actual));
    }
  }
};

TEST_P(PrinterRoundTrip, HeavyReportReprintsByteForByte) {
  std::string heavy = Print(store_, {.heavy = true});
  ParseResult result = Reparse(heavy, true);
  ASSERT_TRUE(result.ok) << result.log;
  EXPECT_EQ(result.output, heavy);
  // Every frame found its image; nothing was out of place.
  for (const char* complaint : {"Unable", "Unexpected", "No matching", "corrupt"}) {
    EXPECT_EQ(result.log.find(complaint), std::string::npos) << result.log;
  }
}

TEST_P(PrinterRoundTrip, TimelineReportReprintsByteForByteAsTimeline) {
  std::string timeline = Print(store_, {.heavy = false});
  ParseResult result = Reparse(timeline, false);
  ASSERT_TRUE(result.ok) << result.log;
  EXPECT_EQ(result.output, timeline);
}

TEST_P(PrinterRoundTrip, IndexRangesClipTimelineTreesAsThePrinterDoes) {
  std::string timeline = Print(store_, {.heavy = false});
  for (auto [start, end] : {std::pair{3, 0}, {0, 6}, {4, 7}, {6, 6}, {2, 9}}) {
    SCOPED_TRACE(testing::Message() << "range " << start << "-" << end);
    ParseResult result = Reparse(timeline, false, start, end);
    ASSERT_TRUE(result.ok) << result.log;
    PrintSettings settings{
        .heavy = false, .start = static_cast<std::uint64_t>(start), .end = static_cast<std::uint64_t>(end)};
    ExpectSameTrees(Trees(Print(store_, settings)), Trees(result.output));
  }
}

TEST_P(PrinterRoundTrip, ThresholdOmitsHeavyFramesAsThePrinterDoes) {
  std::string heavy = Print(store_, {.heavy = true});
  for (int threshold : {2, 3, 6}) {
    SCOPED_TRACE(testing::Message() << "threshold " << threshold);
    ParseResult result = Reparse(heavy, true, 0, 0, threshold);
    ASSERT_TRUE(result.ok) << result.log;
    PrintSettings settings{.heavy = true, .threshold = static_cast<std::uint64_t>(threshold)};
    ExpectSameTrees(Trees(Print(store_, settings)), Trees(result.output));
  }
}

TEST_P(PrinterRoundTripMerged, TimelineReportPrintedHeavyGivesThePrintersHeavyTrees) {
  std::string timeline = Print(store_, {.heavy = false});
  ParseResult result = Reparse(timeline, true);
  ASSERT_TRUE(result.ok) << result.log;
  std::string heavy = Print(store_, {.heavy = true});
  ASSERT_FALSE(Trees(heavy).empty());
  expectSameMergedTrees(heavy, result.output);
}

TEST_P(PrinterRoundTripMerged, RangesAndThresholdsClipMergedTreesAsThePrinterDoes) {
  std::string timeline = Print(store_, {.heavy = false});
  struct Clip {
    int start, end, threshold;
  };
  for (Clip clip : {Clip{3, 0, 0}, Clip{0, 6, 0}, Clip{4, 7, 0}, Clip{6, 6, 0}, Clip{0, 0, 2}, Clip{0, 0, 3},
                    Clip{0, 0, 6}, Clip{2, 9, 2}}) {
    SCOPED_TRACE(testing::Message() << "range " << clip.start << "-" << clip.end << " threshold "
                                    << clip.threshold);
    // A threshold weighs each state's node on its own.
    if (clip.threshold != 0 && !GetParam().steadyStates) continue;
    ParseResult result = Reparse(timeline, true, clip.start, clip.end, clip.threshold);
    ASSERT_TRUE(result.ok) << result.log;
    PrintSettings settings{.heavy = true,
                           .start = static_cast<std::uint64_t>(clip.start),
                           .end = static_cast<std::uint64_t>(clip.end),
                           .threshold = static_cast<std::uint64_t>(clip.threshold)};
    expectSameMergedTrees(Print(store_, settings), result.output);
  }
}

std::string StoreName(const testing::TestParamInfo<StoreCase>& info) {
  return info.param.name;
}

const StoreCase kStores[] = {{"frozen", true, MakeFrozen}, {"live", false, MakeLiveSpinning}};
INSTANTIATE_TEST_SUITE_P(Stores, PrinterRoundTrip, testing::ValuesIn(kStores), StoreName);
INSTANTIATE_TEST_SUITE_P(Stores, PrinterRoundTripMerged, testing::ValuesIn(kStores), StoreName);

}  // namespace

// Reports of live captures of the fixture programs: their functions with
// file, line and column, inlined functions on lines of their own, image
// lines whose UUIDs are the files' build-id prefixes, kernel frames of a
// blocked thread, C library frames named from its separate debug file, and
// images without a build-id named live and from the saved capture and report.
// The lines are read with the reader's own patterns (ICU, case-insensitive,
// whole lines) and compared with the store.
#include "platform/calyxon/KvSamplePrinter.h"

#include <gtest/gtest.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/calyxon/KvSymbolication.h"
#include "platform/kestrom/Kestrom.h"
#include "tests/support/TestSupport.h"
#include "tests/unit/platform/kestrom/FixtureProcess.h"

namespace {

const char* const kFramePattern =
    R"(^(?<indentWhitespace> +(?<kernelDot>\*)?)(?<countAndWhitespace>(?<count>\d+)\s+)(?:\?\?\?(?:\s+\+\s+(?<offsetIntoUnknownSymbol>\d+))?|(?<symbolName>.*?)\s+\+\s+(?<offsetIntoSymbol>\d+))(?:\s+\((?:(?<sourceFilepath>.+?)(?::(?<sourceLineNumber>\d+)(?:[:\.,](?<sourceColumnNumber>\d+))?)?\s+in\s+)?(?:<(?<binaryUuid>[\dabcdef\-]{32,36})>|(?<binaryName>.+?))\s+\+\s+(?<offsetIntoBinary>\d+)\))?(?:\s+\[(?<address>(?:0x)?[\dabcdef]+)\])?(?:\s+\((?<stateInfo>.+?)\))?(?:\s+(?<startIndex>\d+)(?:\s*-\s*(?<endIndex>\d+))?)?$)";
// The bundleIdentifier alternative is tried before name and takes any word with two inner dots, so
// linux-vdso.so.1 lands there while hv_fixture_chain lands in name. Readers of the result must
// look at both groups.
const char* const kImagePattern =
    R"(^\s*(?<kernelDot>\*)?(?:(?<startAddress>(?:0x)?[\dabcdef]+)|\?\?\?)\s*\-\s*(?:(?<endAddress>(?:0x)?[\dabcdef]+)|\?\?\?)\s*(?:\?\?\?|(?<bundleIdentifier>\S+\.\S+\.\S+)|(?<name>.+?\b))\s+(?<version>(?:\d[\S]*?)?(?:\s*\(\S+?\)))?\s*<(?<binaryUuid>[\dabcdef\-]{32,36})>(?<segmentName>\S+?)?(?:\s+(?<binaryPath>.+?)?)?$)";

using Groups = std::map<std::string, std::string>;

// Wraps one compiled expression. A match yields just the named groups that took part, so a missing
// key means the optional part was absent from the line.
class Pattern {
 public:
  explicit Pattern(const char* text) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError error;
    pattern_.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(text), UREGEX_CASE_INSENSITIVE,
                                              error, status));
    EXPECT_TRUE(U_SUCCESS(status));
  }
  std::optional<Groups> match(const std::string& line) const {
    UErrorCode status = U_ZERO_ERROR;
    // The matcher refers to this string without copying it, so it has to be a named local that
    // outlives the matcher and not a temporary.
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(line);
    std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(text, status));
    // matches() demands that the expression cover the entire line, so trailing text that the
    // reader would not understand makes the match fail.
    if (U_FAILURE(status) || !matcher->matches(status)) return std::nullopt;
    Groups groups;
    // One list serves both expressions; a name that the compiled one lacks fails the lookup and is
    // skipped.
    for (const char* name : {"indentWhitespace",
                             "kernelDot",
                             "count",
                             "symbolName",
                             "offsetIntoSymbol",
                             "sourceFilepath",
                             "sourceLineNumber",
                             "sourceColumnNumber",
                             "binaryName",
                             "offsetIntoBinary",
                             "address",
                             "stateInfo",
                             "startIndex",
                             "endIndex",
                             "startAddress",
                             "endAddress",
                             "bundleIdentifier",
                             "name",
                             "binaryUuid",
                             "binaryPath"}) {
      // ICU calls do nothing when handed a failed status, so without this reset the first unknown
      // name would make all later groups look absent.
      status = U_ZERO_ERROR;
      int32_t number = pattern_->groupNumberFromName(icu::UnicodeString::fromUTF8(name), status);
      // A start below zero marks a group that took no part in the match.
      if (U_FAILURE(status) || matcher->start(number, status) < 0) continue;
      std::string value;
      matcher->group(number, status).toUTF8String(value);
      groups[name] = value;
    }
    return groups;
  }

 private:
  std::unique_ptr<icu::RegexPattern> pattern_;
};

// Absent groups read as empty text; code that must tell absent from empty asks count() instead.
std::string Get(const Groups& g, const char* name) {
  auto it = g.find(name);
  return it == g.end() ? std::string() : it->second;
}
// Base 0 lets one helper read decimal counts and addresses with 0x. The empty case is needed
// because stoull throws on it, and it makes absent optional numbers 0.
std::uint64_t Number(const std::string& text) {
  return text.empty() ? 0 : std::stoull(text, nullptr, 0);
}

// One parsed line of a call tree. Fields whose group was absent stay empty or 0, and text keeps
// the raw line for failure messages.
struct Frame {
  int depth = 0;
  bool isKernel = false;
  std::uint64_t count = 0;
  std::string symbol;
  std::string file;
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  std::string image;
  std::uint64_t offsetIntoImage = 0;
  std::uint64_t address = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string text;
};

struct Image {
  bool isKernel = false;
  std::uint64_t start = 0;
  std::string name;
  std::string uuid;
  std::string path;
};

// Everything the report says about one process. Threads with the same name, or with none, share
// one entry in trees.
struct Section {
  std::string process;
  std::map<std::string, std::vector<Frame>> trees;  // by thread name
  std::vector<Image> images;
};

// Sections by "Process:" line, trees by thread name, image lines.
std::vector<Section> Parse(const std::string& text) {
  // Static, so each expression is compiled once for all the reports parsed in this process.
  static const Pattern frame(kFramePattern);
  static const Pattern image(kImagePattern);
  std::vector<Section> sections;
  std::istringstream in(text);
  // Points at the vector that receives frame lines, or is null outside a thread's block.
  std::vector<Frame>* tree = nullptr;
  bool inImages = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Process:", 0) == 0) {
      sections.emplace_back();
      // "Process:" is 8 characters long, so the search for the value starts right behind the colon
      // and skips the padding.
      sections.back().process = line.substr(line.find_first_not_of(' ', 8));
      inImages = false;
      // The pointer must be dropped here: adding a section may move the existing ones, and the new
      // process has no thread yet.
      tree = nullptr;
      continue;
    }
    // Lines before the first process belong to the report's header.
    if (sections.empty()) continue;
    if (line == "Binary Images:") {
      inImages = true;
      continue;
    }
    // A blank line closes both a thread's tree and the image list, so whatever follows is ignored
    // until the next heading.
    if (line.empty()) {
      inImages = false;
      tree = nullptr;
      continue;
    }
    if (inImages) {
      std::optional<Groups> g = image.match(line);
      // Each line under the images heading has to match, whereas lines in a thread's block that
      // are not frames are passed over silently further down.
      EXPECT_TRUE(g.has_value()) << line;
      if (!g) continue;
      Image parsed{g->count("kernelDot") > 0, Number(Get(*g, "startAddress")),
                   g->count("name") ? Get(*g, "name") : Get(*g, "bundleIdentifier"), Get(*g, "binaryUuid"),
                   Get(*g, "binaryPath")};
      sections.back().images.push_back(parsed);
      continue;
    }
    if (line.rfind("Thread ", 0) == 0) {
      // The name is what stands between the first two quotes; a thread line without quotes is
      // filed under the empty name.
      std::size_t quote = line.find('"');
      std::string name =
          quote == std::string::npos ? "" : line.substr(quote + 1, line.find('"', quote + 1) - quote - 1);
      tree = &sections.back().trees[name];
      continue;
    }
    if (!tree) continue;
    std::optional<Groups> g = frame.match(line);
    if (!g) continue;
    Frame f;
    // Roots are indented by two characters and each level adds two. The kernel asterisk is part of
    // the captured indent, so five blanks and an asterisk count as 6 and give depth 2.
    f.depth = (static_cast<int>(Get(*g, "indentWhitespace").size()) - 2) / 2;
    f.isKernel = g->count("kernelDot") > 0;
    f.count = Number(Get(*g, "count"));
    f.symbol = Get(*g, "symbolName");
    f.file = Get(*g, "sourceFilepath");
    f.line = Number(Get(*g, "sourceLineNumber"));
    f.column = Number(Get(*g, "sourceColumnNumber"));
    f.image = Get(*g, "binaryName");
    f.offsetIntoImage = Number(Get(*g, "offsetIntoBinary"));
    f.address = Number(Get(*g, "address"));
    f.start = Number(Get(*g, "startIndex"));
    // A run of a single sample is printed as one index, so "3" is read as the range 3 to 3.
    f.end = g->count("endIndex") ? Number(Get(*g, "endIndex")) : f.start;
    f.text = line;
    tree->push_back(f);
  }
  return sections;
}

// The first 16 bytes of a file's build-id, as the image line writes a UUID,
// read by the toolchain's own ELF reader.
std::string BuildIdUuid(const std::string& path) {
  std::FILE* pipe = ::popen(("eu-readelf -n '" + path + "' 2>/dev/null").c_str(), "r");
  if (!pipe) return {};
  std::string hex;
  char buffer[1024];
  while (std::fgets(buffer, sizeof buffer, pipe)) {
    std::string line(buffer);
    std::size_t at = line.find("Build ID:");
    if (at == std::string::npos) continue;
    // Skips the 9 characters of "Build ID:"; the extraction then drops blanks and stops at the end
    // of the hex digits.
    std::istringstream(line.substr(at + 9)) >> hex;
  }
  ::pclose(pipe);
  // Sixteen bytes are 32 hex digits. Shorter or absent build-ids give an empty string, and longer
  // ones, such as the 40 digits of a SHA-1, are cut off by the loop below.
  if (hex.size() < 32) return {};
  std::string uuid;
  for (std::size_t i = 0; i < 32; ++i) {
    // Hyphens go in before digits 8, 12, 16 and 20, which yields the usual 8-4-4-4-12 grouping.
    if (i == 8 || i == 12 || i == 16 || i == 20) uuid += '-';
    uuid += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
  }
  return uuid;
}

// Lines are numbered from 1. A number of 0 or past the end, or a file that cannot be opened, gives
// an empty string, so a caller's search for text in it fails.
std::string SourceLine(const std::string& file, std::uint64_t number) {
  std::ifstream in(file);
  std::string text;
  for (std::uint64_t line = 1; std::getline(in, text); ++line) {
    if (line == number) return text;
  }
  return {};
}

// Lets a unique_ptr release the C configuration object on each way out of CaptureStore, including
// the early returns.
struct ConfigDeleter {
  void operator()(kestrom_config* config) const { (void)kestrom_config_dealloc(config); }
};

// `count` captures of one process into a new live store, each also kept raw
// in `raw` when given; the errno of the first failed capture otherwise.
int CaptureStore(pid_t pid, int count, std::shared_ptr<KvSampleStore>& store,
                 std::vector<std::vector<std::uint8_t>>* raw = nullptr) {
  std::unique_ptr<kestrom_config, ConfigDeleter> config(kestrom_config_create());
  (void)kestrom_config_set_flags(config.get(), 0x0DA1200B);
  (void)kestrom_config_set_pid(config.get(), pid);
  store = KvSampleStore::createForLiveSampling();
  // One configuration serves all the rounds; only its buffer is released after each capture.
  for (int i = 0; i < count; ++i) {
    int result = kestrom_capture_with_config(config.get());
    if (result != 0) return result;
    auto* data = static_cast<const std::uint8_t*>(kestrom_config_get_kestrom_buffer(config.get()));
    // The bytes are copied because the configuration's buffer is given back on the next line,
    // before the store reads them.
    std::vector<std::uint8_t> bytes(data, data + kestrom_config_get_kestrom_size(config.get()));
    (void)kestrom_config_dealloc_buffer(config.get());
    // A capture that does not parse gets its own error code, so that callers who skip on EPERM or
    // EACCES still report it as a failure.
    if (!store->addTelvarKestrom(bytes).ok()) return EBADMSG;
    // The move comes after the store has read the bytes, since it leaves the local vector empty.
    if (raw) raw->push_back(std::move(bytes));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  store->setTargetProcessId(pid);
  // Runs once, after all captures are in and the target is known; a store returned after an error
  // has not been through it.
  store->postprocess();
  return 0;
}

std::string Print(const std::shared_ptr<KvSampleStore>& store, bool heavy) {
  std::shared_ptr<KvSamplePrinter> printer = KvSamplePrinter::createWithSampleStore(store);
  printer->options()->setPrintHeavyStacks(heavy);
  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* stream = ::open_memstream(&data, &size);
  printer->printToStream(stream);
  // The stream has to be closed before data and size are read, because open_memstream brings them
  // up to date only on a flush or close. The buffer then belongs to the caller, hence the free
  // below.
  std::fclose(stream);
  std::string text(data, size);
  std::free(data);
  return text;
}

// A fixture that says nothing when ready, started as a grandchild (so this
// process may trace it) with its standard input a pipe: closing the pipe
// ends it.
class QuietFixture {
 public:
  static std::unique_ptr<QuietFixture> start(const std::string& program,
                                             const std::vector<std::string>& args) {
    // Close-on-exec keeps stray pipe ends out of the fixture: after execv it holds just the copy
    // that dup2 placed on descriptor 0. An inherited write end would keep its own input open for
    // ever.
    int in[2], report[2];
    if (program.empty() || ::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) return nullptr;
    pid_t keeper = ::fork();
    if (keeper < 0) return nullptr;
    // The keeper process starts the fixture, passes its pid back through the report pipe and
    // closes its own copies of the input pipe, without which the fixture would not see the end of
    // its input. It leaves through _exit so that the forked copy runs none of the test program's
    // exit handlers.
    if (keeper == 0) {
      pid_t child = ::fork();
      if (child == 0) {
        ::dup2(in[0], 0);
        // execv needs an array of non-const pointers that ends with a null one, with the program
        // itself as the first argument.
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
      }
      (void)!::write(report[1], &child, sizeof child);
      ::close(in[0]);
      ::close(in[1]);
      // The keeper lives until the fixture ends and reaps it, so waiting for the keeper also waits
      // for the fixture.
      int status = 0;
      if (child > 0) ::waitpid(child, &status, 0);
      ::_exit(0);
    }
    ::close(in[0]);
    ::close(report[1]);
    // make_unique cannot reach the private constructor. From here on the object owns the keeper
    // and the write end of the input, so the early return below cleans up both.
    std::unique_ptr<QuietFixture> fixture(new QuietFixture());
    fixture->keeper_ = keeper;
    fixture->input_ = in[1];
    // A short read is turned into -1, and a failed second fork arrives as -1 too, so one check
    // covers both. A failed execv is not seen here, since the pid is sent regardless;
    // waitUntilBlocked then gives up.
    if (::read(report[0], &fixture->pid_, sizeof fixture->pid_) != sizeof fixture->pid_) fixture->pid_ = -1;
    ::close(report[0]);
    if (fixture->pid_ <= 0) return nullptr;
    return fixture;
  }
  ~QuietFixture() {
    // Closing comes first: the fixture ends when its input does, so waiting before that would
    // hang.
    if (input_ >= 0) ::close(input_);
    int status = 0;
    if (keeper_ > 0) ::waitpid(keeper_, &status, 0);
  }
  pid_t pid() const { return pid_; }
  // Waits until the main thread sleeps in the kernel (the fixture blocks in
  // read once it has started).
  bool waitUntilBlocked() {
    // Up to 500 tries with 5 ms between them, so a fixture that does not block is given up after
    // about 2.5 seconds.
    for (int tries = 0; tries < 500; ++tries) {
      std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      // The program name in the stat line may itself contain blanks or parentheses, so the state
      // is found from the last one: in "12 (a) b) S 1" it stands two characters after the final
      // parenthesis.
      std::size_t close = text.rfind(')');
      std::ifstream exe("/proc/" + std::to_string(pid_) + "/exe");
      if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S') {
        std::error_code error;
        std::string path =
            std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe", error).string();
        // Before execv the child is still a copy of this test program and may be asleep as well,
        // so the link must already name the fixture. The partial match accepts the
        // hv_symbols_fixture_noid program too.
        if (path.find("hv_symbols_fixture") != std::string::npos) {
          // Allows a process caught asleep during its start-up to go on to its read; the state is
          // not looked at again afterwards.
          std::this_thread::sleep_for(std::chrono::milliseconds(30));
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  QuietFixture() = default;
  pid_t keeper_ = -1;
  pid_t pid_ = -1;
  int input_ = -1;
};

const std::filesystem::path kFixtureSources = std::filesystem::path(HALVORK_SOURCE_FIXTURES);

// A macro and not a function, because ASSERT_EQ returns only from the function it is expanded in
// and has to end the test itself. A refused trace is treated as a missing permission, any other
// error as a failure.
#define CAPTURE_OR_SKIP(pid, count, store)                                                    \
  do {                                                                                        \
    int captureResult = CaptureStore((pid), (count), (store));                                \
    if (captureResult == EPERM || captureResult == EACCES) HV_SKIP_OR_FAIL("ptrace refused"); \
    ASSERT_EQ(captureResult, 0) << std::strerror(captureResult);                              \
  } while (0)

// Prints one store in both layouts and holds the frames against the images, the fixture's source
// file and the number of captures.
TEST(KvSamplePrinterLive, ChainFixtureShowsItsFunctionsSourceAndImages) {
  HV_REQUIRE_ROOT();
  std::string program = testsupport::BuiltProgram("hv_fixture_chain");
  auto fixture = kestromtest::FixtureProcess::start(program);
  ASSERT_TRUE(fixture != nullptr) << "fixture did not start: " << program;
  std::shared_ptr<KvSampleStore> store;
  CAPTURE_OR_SKIP(fixture->pid(), 4, store);
  std::shared_ptr<KvTask> task = store->targetProcess();
  ASSERT_TRUE(task);

  for (bool heavy : {true, false}) {
    SCOPED_TRACE(heavy ? "heavy" : "timeline");
    std::vector<Section> sections = Parse(Print(store, heavy));
    ASSERT_EQ(sections.size(), 1u);
    const Section& section = sections[0];
    EXPECT_EQ(section.process, "hv_fixture_chain [" + std::to_string(fixture->pid()) + "]");

    // Image lines: the store's images at their load addresses, UUIDs equal
    // to the build-ids, linux-vdso.so.1 rather than [vdso].
    std::map<std::string, const Image*> images;
    // The pointers refer into section.images, which stays unchanged while the map is in use.
    for (const Image& image : section.images) images[image.name] = &image;
    ASSERT_EQ(images.count("hv_fixture_chain"), 1u);
    EXPECT_EQ(images["hv_fixture_chain"]->uuid, BuildIdUuid(program));
    EXPECT_EQ(images["hv_fixture_chain"]->start, task->mainBinary()->loadAddress);
    for (const Image& image : section.images) {
      // Fails for a name that begins with a bracket, such as [vdso].
      EXPECT_NE(image.name.find('['), 0u) << image.name;
      // Only images with an absolute path have a file whose build-id can be read for comparison.
      if (!image.path.empty() && image.path[0] == '/') {
        EXPECT_EQ(image.uuid, BuildIdUuid(image.path)) << image.path;
      }
    }

    auto chain = section.trees.find("hv_chain");
    ASSERT_NE(chain, section.trees.end());
    const std::vector<Frame>& frames = chain->second;
    // The chain from the outside in, each caller's source line naming its callee.
    std::vector<std::string> names;
    // The frames are in printed order, callers before callees, so the flat list of names keeps the
    // nesting order for the position checks below.
    for (const Frame& frame : frames) {
      if (frame.image != "hv_fixture_chain") continue;
      // Neighbouring entries of the same function are taken as one, except for fixture_middle,
      // whose repeats are all kept and checked.
      if (!names.empty() && names.back() == frame.symbol && frame.symbol != "fixture_middle") continue;
      names.push_back(frame.symbol);
      EXPECT_EQ(std::filesystem::path(frame.file).filename(), "hv_fixture_chain.c") << frame.text;
      EXPECT_GT(frame.line, 0u) << frame.text;
      EXPECT_GT(frame.column, 0u) << frame.text;
      EXPECT_EQ(frame.address - images["hv_fixture_chain"]->start, frame.offsetIntoImage) << frame.text;
    }
    // Gives the index of the first occurrence, or names.size() when there is none, which is why
    // the assertion below compares with the size to show that the leaf is present.
    auto position = [&](const std::string& name) {
      return std::find(names.begin(), names.end(), name) - names.begin();
    };
    ASSERT_LT(static_cast<std::size_t>(position("fixture_hot_leaf")), names.size())
        << ::testing::PrintToString(names);
    EXPECT_LT(position("fixture_outer"), position("fixture_middle"));
    EXPECT_LT(position("fixture_middle"), position("fixture_hot_leaf"));
    for (const Frame& frame : frames) {
      if (frame.symbol == "fixture_outer") {
        // A return address points behind the call and may belong to the next source line. Finding
        // the call's own text shows that the printed line is that of the call.
        EXPECT_NE(SourceLine(frame.file, frame.line).find("fixture_middle("), std::string::npos)
            << frame.text;
      }
    }
    // Counts and ranges account for every sample of the thread.
    std::uint64_t samples = 0;
    // In the timeline the root ranges must join without gaps: after 1-3 with count 3 the next root
    // has to start at 4.
    std::uint64_t nextStart = 1;
    for (const Frame& frame : frames) {
      // Only roots are added up, because a caller's count already contains those of its callees.
      if (frame.depth != 0) continue;
      samples += frame.count;
      if (!heavy) {
        EXPECT_EQ(frame.start, nextStart) << frame.text;
        EXPECT_EQ(frame.end - frame.start + 1, frame.count) << frame.text;
        nextStart = frame.end + 1;
      }
    }
    // Four captures of one thread give four samples in either layout.
    EXPECT_EQ(samples, 4u);
  }
}

// Two captures of the symbolication fixture blocked in read(2) on its
// standard input, inside the shared object's hv_symbols_block with
// hv_symbols_wait inlined into it.
#define CAPTURE_BLOCKED_FIXTURE(store)                                                              \
  std::shared_ptr<KvSampleStore> store;                                                             \
  {                                                                                                 \
    HV_REQUIRE_ROOT();                                                                              \
    auto fixture = QuietFixture::start(testsupport::BuiltProgram("hv_symbols_fixture"), {"block"}); \
    ASSERT_TRUE(fixture != nullptr);                                                                \
    ASSERT_TRUE(fixture->waitUntilBlocked());                                                       \
    CAPTURE_OR_SKIP(fixture->pid(), 2, store);                                                      \
  }

// The frames of the report's only thread.
std::vector<Frame> OnlyThreadFrames(const std::vector<Section>& sections) {
  EXPECT_EQ(sections.size(), 1u);
  // Anything but one process with one thread name gives no frames, so the caller's own checks fail
  // instead of reading the wrong tree.
  if (sections.size() != 1 || sections[0].trees.size() != 1) return {};
  return sections[0].trees.begin()->second;
}

TEST(KvSamplePrinterLive, InlinedFunctionsGetLinesOfTheirOwnAtOneAddress) {
  // The macro declares the store outside the block that holds the fixture, so the fixture has
  // already ended when the report is printed below.
  CAPTURE_BLOCKED_FIXTURE(store);
  std::vector<Frame> frames = OnlyThreadFrames(Parse(Print(store, true)));
  // In this unbranched stack the line after a frame is its callee, so the function inlined into
  // hv_symbols_block is expected right behind it.
  auto block = std::find_if(frames.begin(), frames.end(),
                            [](const Frame& f) { return f.symbol == "hv_symbols_block"; });
  ASSERT_NE(block, frames.end());
  ASSERT_NE(block + 1, frames.end());
  const Frame& wait = *(block + 1);
  EXPECT_EQ(wait.symbol, "hv_symbols_wait");
  // An inlined function has no call of its own, so it shares the address, count and image offset
  // of the function around it and differs in depth and source position.
  EXPECT_EQ(wait.address, block->address);
  EXPECT_EQ(wait.depth, block->depth + 1);
  EXPECT_EQ(wait.count, block->count);
  EXPECT_EQ(wait.offsetIntoImage, block->offsetIntoImage);
  // The inner frame must show the marked line inside hv_symbols_wait, and the outer one the line
  // where the inlined call is written; swapping the two positions would fail here.
  EXPECT_NE(SourceLine(wait.file, wait.line).find("// MARK wait"), std::string::npos) << wait.text;
  EXPECT_NE(SourceLine(block->file, block->line).find("hv_symbols_wait("), std::string::npos) << block->text;
}

// Whether an ELF file has line tables of its own.
bool HasLineTables(const std::string& path) {
  std::FILE* pipe = ::popen(("eu-readelf -S '" + path + "' 2>/dev/null").c_str(), "r");
  // When the tool cannot be started the answer is true, which makes the caller's assertion stop
  // the test instead of passing on an unchecked premise.
  if (!pipe) return true;
  bool found = false;
  char buffer[1024];
  while (std::fgets(buffer, sizeof buffer, pipe))
    found = found || std::strstr(buffer, ".debug_line") != nullptr;
  ::pclose(pipe);
  return found;
}

TEST(KvSamplePrinterLive, CLibraryFramesGetSourcePositionsFromItsDebugFile) {
  CAPTURE_BLOCKED_FIXTURE(store);
  std::vector<Section> sections = Parse(Print(store, true));
  std::vector<Frame> libc;
  // rfind with position 0 is a test for a prefix, so libc.so.6 is accepted whatever its version
  // suffix.
  for (const Frame& frame : OnlyThreadFrames(sections))
    if (frame.image.rfind("libc.so", 0) == 0) libc.push_back(frame);
  ASSERT_FALSE(libc.empty());
  std::string path;
  for (const Image& image : sections[0].images)
    if (image.name == libc.back().image) path = image.path;
  ASSERT_FALSE(path.empty());
  // The premise of the test: with line tables in the library itself, a source position would not
  // show that the separate debug file was used.
  ASSERT_FALSE(HasLineTables(path)) << path << " has line tables itself: nothing to show";
  if (libc.back().file.empty()) {
    HV_SKIP_OR_FAIL("no separate debug file for the C library (install libc6-dbg)");
  }
  // The read(2) wrapper where the thread waits: a name and a source line
  // that only the debug file can have given.
  const Frame& read = libc.back();
  EXPECT_FALSE(read.symbol.empty()) << read.text;
  EXPECT_GT(read.line, 0u) << read.text;
}

TEST(KvSamplePrinterLive, BlockedThreadShowsItsKernelFrames) {
  CAPTURE_BLOCKED_FIXTURE(store);
  std::vector<Section> sections = Parse(Print(store, true));
  std::vector<Frame> frames = OnlyThreadFrames(sections);
  std::vector<const Frame*> kernel;
  // Starts below the root depth of 0, so the comparison also holds for a tree without user frames.
  int deepestUser = -1;
  for (const Frame& frame : frames) {
    if (frame.isKernel) {
      kernel.push_back(&frame);
    } else {
      deepestUser = std::max(deepestUser, frame.depth);
    }
  }
  // No kernel frames at all is taken as a lack of privileges, not as a fault in the printer.
  if (kernel.empty()) {
    HV_SKIP_OR_FAIL(
        "the kernel does not show this process's kernel stack or addresses (needs CAP_SYS_ADMIN and "
        "CAP_SYSLOG)");
  }
  // The first kernel frame is the outermost of them, so it alone needs comparing with the deepest
  // user frame.
  EXPECT_GT(kernel.front()->depth, deepestUser) << "kernel frames come below the user frames";
  bool named = false;
  // One kernel name containing "read" is enough, since the exact functions on that path differ
  // between kernels.
  for (const Frame* frame : kernel) named = named || frame->symbol.find("read") != std::string::npos;
  EXPECT_TRUE(named) << kernel.front()->text;
  const Image* kernelImage = nullptr;
  for (const Image& image : sections[0].images)
    if (image.isKernel && image.name == "kernel") kernelImage = &image;
  ASSERT_TRUE(kernelImage) << "kernel frames need the kernel's image line";
  for (const Frame* frame : kernel) {
    // Kernel frames that belong to another image are left out, because their offsets count from
    // that image's start.
    if (frame->image == "kernel") {
      EXPECT_EQ(frame->address - kernelImage->start, frame->offsetIntoImage) << frame->text;
    }
  }
}

// Whether a report of the build-id-less fixture blocked in read(2) names its
// frames: main in the program, hv_symbols_block in its shared object, each
// image line with the identity of its file.
bool NamesFramesWithoutBuildId(const std::string& report) {
  std::vector<Section> sections = Parse(report);
  if (sections.size() != 1) return false;
  // The two names must be found, whereas identities starts as true and is spoiled by the first
  // fixture image whose UUID differs.
  bool main = false, block = false, identities = true;
  for (const Frame& frame : OnlyThreadFrames(sections)) {
    main = main || (frame.symbol == "main" && frame.image == "hv_symbols_fixture_noid");
    block = block || (frame.symbol == "hv_symbols_block" && frame.image == "libhv_symbols_noid.so");
  }
  for (const Image& image : sections[0].images) {
    if (image.name != "hv_symbols_fixture_noid" && image.name != "libhv_symbols_noid.so") continue;
    // There is no build-id to compare with, so the expected identity is computed again from the
    // file at the printed path.
    std::optional<KvUuid> uuid = KvUuidOfFile(image.path);
    identities = identities && uuid && uuid->UUIDString() == image.uuid;
  }
  // The report goes to stderr because this also runs in a process of its own, from which the test
  // looks at nothing but the status.
  if (!(main && block && identities)) std::fprintf(stderr, "%s\n", report.c_str());
  return main && block && identities;
}

TEST(KvSamplePrinterLive, ImagesWithoutBuildIdAreNamedLiveAndWhenReadBack) {
  HV_REQUIRE_ROOT();
  std::shared_ptr<KvSampleStore> store;
  std::vector<std::vector<std::uint8_t>> raw;
  {
    // The inner block ends the fixture before anything is read back, so the saved data has to do
    // without the live process.
    auto fixture = QuietFixture::start(testsupport::BuiltProgram("hv_symbols_fixture_noid"), {"block"});
    ASSERT_TRUE(fixture != nullptr);
    ASSERT_TRUE(fixture->waitUntilBlocked());
    // Written out instead of using CAPTURE_OR_SKIP because the raw captures are wanted as well.
    int result = CaptureStore(fixture->pid(), 2, store, &raw);
    if (result == EPERM || result == EACCES) HV_SKIP_OR_FAIL("ptrace refused");
    ASSERT_EQ(result, 0) << std::strerror(result);
  }
  testsupport::TempDir dir;
  const std::string saved = dir.file("report.bin");
  {
    std::FILE* out = std::fopen(saved.c_str(), "w");
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(store->saveBinaryFormatToStream(out));
    // Buffered data may be written only now, so a full disk can show up first in the result of
    // fclose.
    ASSERT_EQ(std::fclose(out), 0);
  }

  // Read back as a report from saved data is read: each in a process of its
  // own, since symbols given once stay with their binary for the process.
  struct ReadBack {
    const char* what;
    std::function<std::shared_ptr<KvSampleStore>()> open;
  } readBacks[] = {
      {"the binary report", [&] { return KvSampleStore::sampleStoreForHalvorkFile(saved.c_str()); }},
      {"the raw captures",
       [&] {
         std::shared_ptr<KvSampleStore> parsed = KvSampleStore::createForFileParsing();
         for (const auto& bytes : raw) {
           // A capture that does not parse gives a null store, which the loop below turns into
           // status 2.
           if (!parsed->addTelvarKestrom(bytes).ok()) return std::shared_ptr<KvSampleStore>();
         }
         // For the raw captures the target is set by hand, taken from the live store; the binary
         // report is opened without this step.
         parsed->setTargetProcessId(store->targetProcessId());
         return parsed;
       }},
  };
  for (const ReadBack& readBack : readBacks) {
    // The status tells the outcomes apart: 0 when the frames were named, 1 when the report lacked
    // something, 2 when the data could not be opened.
    int status = testsupport::RunInPrivateMounts({}, [&] {
      std::shared_ptr<KvSampleStore> parsed = readBack.open();
      if (!parsed) return 2;
      // The symbolication flags are added to the options already in the store and have to be in
      // place before postprocess runs.
      parsed->setDataGatheringOptions(parsed->dataGatheringOptions() | kKvSymbolicate |
                                      kKvSymbolicateSourceInfo);
      parsed->postprocess();
      return NamesFramesWithoutBuildId(Print(parsed, true)) ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << readBack.what;
  }

  EXPECT_TRUE(NamesFramesWithoutBuildId(Print(store, true))) << "the live capture's report";
}

}  // namespace

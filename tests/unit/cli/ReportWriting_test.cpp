// Report writing against an event that writes a known report: where the
// text and the binary format go, the prompt's answers, and the roads taken
// when the file or standard output cannot be written.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "cli/ReportWriting.h"
#include "core/Log.h"
#include "tests/support/LogGlobalsGuard.h"
#include "tests/support/TestSupport.h"

namespace {

// Ends in a newline while kBinary does not, so a newline after kBinary in the expected output must
// come from WriteReport.
constexpr const char* kText = "TEXT REPORT\n";
constexpr const char* kBinary = "BINARY";

// Writes kText and kBinary as the event's switches ask. With
// failFileWrites every stream but the one under test as output has its
// descriptor swapped for /dev/full, so its writes fail as on a full disk.
class FakeEvent : public HvProcessEvent {
 public:
  // The pid becomes part of the report's file name, as in my_target_4242.halvork.txt.
  explicit FakeEvent(pid_t pid) { targetProcessId_ = pid; }
  FILE* output = nullptr;
  bool failFileWrites = false;
  int saves = 0;

 protected:
  // Short text can still sit in the stream's buffer when this returns, so ferror may be clear
  // although the descriptor is already /dev/full. The error then appears only when the caller
  // flushes or closes the stream.
  bool _saveReportToStream(FILE* stream) override {
    ++saves;
    if (failFileWrites && stream != output) {
      // dup2 keeps the descriptor number, so the FILE the caller holds goes on working and only
      // its target changes.
      int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
      ::dup2(full, ::fileno(stream));
      ::close(full);
    }
    if (includeTextualFormatInReport()) std::fputs(kText, stream);
    if (includeBinaryFormatInReport()) std::fputs(kBinary, stream);
    return !std::ferror(stream);
  }
};

// A writable stream whose contents a test can read back, and a captured log.
struct Streams {
  testsupport::TempDir dir;
  FILE* input = nullptr;
  FILE* output = nullptr;
  testsupport::CaptureFile log;
  // Built before the constructor body changes the log globals, and destroyed before log, whose
  // file gLogFile points to, because members are destroyed in reverse order.
  testsupport::LogGlobalsGuard logGlobals;

  explicit Streams(const std::string& answers) {
    testsupport::WriteFile(dir.file("in"), answers);
    input = std::fopen(dir.file("in").c_str(), "r");
    output = std::fopen(dir.file("out").c_str(), "w+");
    gLogFile = log.file();
    gLogToStderr = 1;
  }
  ~Streams() {
    std::fclose(input);
    // Tests may close input or output and put another stream in its place; the destructor closes
    // whatever is there then. The check covers a replacement that failed to open.
    if (output != nullptr) std::fclose(output);
  }
  std::string out() {
    // Without the flush, bytes still buffered in output would be missing from the file read here.
    std::fflush(output);
    return testsupport::ReadFile(dir.file("out"));
  }
  std::string logText() { return log.text(); }
};

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(WriteReport, PutsTextAndBinaryFormatWhereTheOptionsSay) {
  struct Case {
    const char* name;
    bool toFile;
    bool toStdout;
    bool noText;
    bool noBinary;
    std::string file;  // expected file contents (none when no file)
    std::string out;   // expected standard output
  };
  const std::string both = std::string(kText) + kBinary;
  // Standard output alone gets both formats plus a closing newline, but no extra newline when only
  // the text is written. Once there is a file, the binary format goes only there, so with noText
  // standard output stays empty.
  const Case cases[] = {
      {"stdout only", false, true, false, false, "", both + "\n"},
      {"stdout only, no binary", false, true, false, true, "", kText},
      {"file only", true, false, false, false, both, ""},
      {"file and stdout", true, true, false, false, both, kText},
      {"file and stdout, no text", true, true, true, false, kBinary, ""},
  };
  for (const Case& c : cases) {
    // Each case gets a new directory, so a report left by an earlier case cannot upset the check
    // that no file exists.
    Streams streams("");
    FakeEvent event(4242);
    ReportRequest request;
    // The path is a directory, so WriteReport has to make up the file name: target "my target" and
    // pid 4242 give my_target_4242.halvork.txt, with the space replaced.
    request.outputPath = c.toFile ? streams.dir.path().c_str() : nullptr;
    request.targetName = "my target";
    request.toStdout = c.toStdout;
    request.noText = c.noText;
    request.noBinary = c.noBinary;
    EXPECT_EQ(WriteReport(event, request, streams.input, streams.output), 0) << c.name;
    EXPECT_EQ(streams.out(), c.out) << c.name;
    std::string path = streams.dir.file("my_target_4242.halvork.txt");
    if (c.toFile) {
      EXPECT_EQ(testsupport::ReadFile(path), c.file) << c.name;
      EXPECT_TRUE(Contains(streams.logText(), "Halvork analysis written to file " + path)) << c.name;
    } else {
      EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
    }
  }
}

TEST(WriteReport, SetsTheCommandLinesReportOptionsOnTheEvent) {
  Streams streams("");
  FakeEvent event(1);
  ReportRequest request;
  request.signature = "sig";
  request.reason = "why";
  request.useVexonForUUID = true;
  request.vexonPaths = std::vector<std::string>{"/a"};
  request.findVexonsForIDs = std::vector<std::string>{"b"};
  request.noBinary = true;
  request.toStdout = true;
  // Set beforehand so that the last expectation shows WriteReport clearing it, not merely a
  // default of false.
  event.setHeaderOnly(true);
  ASSERT_EQ(WriteReport(event, request, streams.input, streams.output), 0);
  EXPECT_EQ(event.signature(), "sig");
  EXPECT_EQ(event.reason(), "why");
  EXPECT_TRUE(event.useVexonForUUIDForEverything());
  EXPECT_EQ(event.vexonPaths(), std::vector<std::string>{"/a"});
  EXPECT_EQ(event.findVexonsForIDs(), std::vector<std::string>{"b"});
  EXPECT_FALSE(event.includeBinaryFormatInReport());
  EXPECT_TRUE(event.includeTextualFormatInReport());
  EXPECT_FALSE(event.headerOnly());
}

TEST(WriteReport, AFileThatCannotBeWrittenLeadsToThePrompt) {
  struct Case {
    const char* name;
    bool failWrites;      // the open works but the writes fail
    bool missingParent;   // the open fails
    std::string answers;  // typed at the prompt; "DIR" is replaced by a fresh directory
    int status;
    int failures;  // "failed to save report" messages
    bool outHasReport;
  };
  // Status 69 goes with a report that ended up on standard output, 0 with one saved at a typed
  // place. Failures count the first path plus each answer that was tried: two bad answers make 1 +
  // 2 = 3. The 1023 characters are tried and fail as a path, making 2, while 1024 are not tried at
  // all, leaving 1; in both cases the input then ends and standard output takes the report.
  const Case cases[] = {
      {"full disk, empty line", true, false, "\n", 69, 1, true},
      {"full disk, end of input", true, false, "", 69, 1, true},
      {"missing parent, directory typed", false, true, "DIR\n", 0, 1, false},
      {"missing parent, two bad answers, then a directory", false, true,
       "/nonexistent/a\n/nonexistent/b\nDIR\n", 0, 3, false},
      {"missing parent, 1023 characters are a path", false, true, std::string(1023, 'x') + "\n", 69, 2, true},
      {"missing parent, 1024 characters are not", false, true, std::string(1024, 'x') + "\n", 69, 1, true},
  };
  for (const Case& c : cases) {
    testsupport::TempDir typed;
    std::string answers = c.answers;
    if (std::size_t at = answers.find("DIR"); at != std::string::npos) answers.replace(at, 3, typed.path());
    Streams streams(answers);
    FakeEvent event(7);
    // Exempts standard output from the simulated full disk; otherwise the fallback would fail too
    // and status 69 could not be reached.
    event.output = streams.output;
    event.failFileWrites = c.failWrites;
    ReportRequest request;
    // The directory "missing" is never created, so opening a file in it fails. The other path is
    // an existing directory, where the open works and only the writes can fail.
    std::string path = c.missingParent ? streams.dir.file("missing/report.txt") : streams.dir.path();
    request.outputPath = path.c_str();
    request.targetName = "t";
    EXPECT_EQ(WriteReport(event, request, streams.input, streams.output), c.status) << c.name;
    std::string log = streams.logText();
    std::size_t failures = 0;
    // Counts the messages: each search starts one character past the last hit, until find returns
    // npos.
    for (std::size_t at = 0; (at = log.find("Halvork failed to save report to ", at)) != std::string::npos;
         ++at)
      ++failures;
    EXPECT_EQ(failures, static_cast<std::size_t>(c.failures)) << c.name << "\n" << log;
    EXPECT_TRUE(Contains(log, "Please enter a new output location")) << c.name;
    if (c.failWrites) {
      // The reason in the message has to be that of the failed write, so the error code must
      // survive any cleanup done before logging.
      EXPECT_TRUE(Contains(log, "(No space left on device)")) << c.name << "\n" << log;
    }
    if (c.outHasReport) {
      EXPECT_EQ(streams.out(), std::string(kText) + kBinary + "\n") << c.name;
    } else {
      EXPECT_EQ(streams.out(), "") << c.name;
      // The directory typed at the prompt gets the same generated name as one given as outputPath,
      // here from target t and pid 7.
      EXPECT_EQ(testsupport::ReadFile(typed.file("t_7.halvork.txt")), std::string(kText) + kBinary) << c.name;
    }
  }
}

TEST(WriteReport, AFailureOfStandardOutputItselfIs74) {
  Streams streams("");
  std::fclose(streams.output);
  // Opening /dev/full succeeds and only writing to it fails, so the error comes from the stream
  // itself while failFileWrites stays false.
  streams.output = std::fopen("/dev/full", "w");
  ASSERT_NE(streams.output, nullptr);
  FakeEvent event(1);
  ReportRequest request;
  request.toStdout = true;
  EXPECT_EQ(WriteReport(event, request, streams.input, streams.output), kExitStdoutFailed);
}

// Typed at the prompt by another spelling, the input file is still the
// input file: refused before anything is truncated.
TEST(WriteReport, ThePromptRefusesThePathOfTheInputFile) {
  Streams streams("");
  std::string input = streams.dir.file("capture.in");
  ASSERT_TRUE(testsupport::WriteFile(input, "saved samples", 0600));
  std::string link = streams.dir.file("link-to-input");
  // The link's path differs from inputPath as text, so comparing the two strings would not notice
  // that both lead to one file.
  ASSERT_EQ(::symlink(input.c_str(), link.c_str()), 0);
  std::fclose(streams.input);
  std::string answers = link + "\n";
  // The answer holds a path inside the directory that Streams creates, so it is not known when
  // Streams is built; a memory stream replaces the empty input.
  streams.input = ::fmemopen(answers.data(), answers.size(), "r");
  FakeEvent event(3);
  event.output = streams.output;
  ReportRequest request;
  std::string missing = streams.dir.file("missing/report.txt");
  // This path must fail to open, or the prompt would not be reached and the typed link never read.
  request.outputPath = missing.c_str();
  request.inputPath = input.c_str();
  EXPECT_EQ(WriteReport(event, request, streams.input, streams.output), kExitUsage);
  EXPECT_TRUE(Contains(streams.logText(), "Cannot specify same output file as input file"))
      << streams.logText();
  // Opening the link for writing with truncation would have emptied this file, so intact contents
  // show that the refusal came first.
  EXPECT_EQ(testsupport::ReadFile(input), "saved samples");
}

}  // namespace

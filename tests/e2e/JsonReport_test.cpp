// JSON reports as a user meets them: the file (or standard output) loads in
// an ordinary JSON reader, carries the binary format as its "binaryFormat"
// member, and "-i" regenerates from it what it regenerates from the text
// report; a member that is not what halvork writes ends with status 65.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/E2eSupport.h"

namespace {

using e2e::Contains;
using e2e::HalvorkRun;

// Runs the built halvork on a stored perf.data recording, and once on a live fixture, and judges
// what it writes from outside the program. The Halvork helper carries each command to its end,
// checks its exit status and hands back its standard error, while LoadWithPython sorts a written
// file by whether an independent JSON parser accepts it and finds the member. The tests chain
// runs: one writes a report, and a later one reads that report back through "-i". Files pass
// between the runs in a temporary directory belonging to each test.
constexpr int kDataError = 65;

// A recording under the source tree lets the tests that use it run without live sampling and from
// any working directory.
const std::string kPerfDataInput =
    std::string(HALVORK_SOURCE_DIR) + "/tests/fixtures/perfdata/perfdata_chain.perf.data";

enum class Json { kInvalid, kWithMember, kWithoutMember };

// What python3's json module makes of the file: a JSON object with or without
// the member, or no JSON at all.
Json LoadWithPython(const std::string& path) {
  // The script sits in single quotes for the shell, so its own strings need double quotes. The
  // path is single-quoted too: it may hold spaces but no single quote.
  std::string command =
      "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
      "sys.exit(0 if \"binaryFormat\" in d else 3)' '" +
      path + "' 2>/dev/null";
  int status = std::system(command.c_str());
  // Status 3 is the script's own answer. A parse error or unreadable file raises an exception,
  // which ends python3 with 1, and a shell that finds no python3 gives 127; both fall through to
  // kInvalid.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Json::kWithMember;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) return Json::kWithoutMember;
  return Json::kInvalid;
}

// Checked before LoadWithPython is used, since a missing interpreter would otherwise look like
// invalid JSON.
bool HavePython() {
  return std::system("python3 -c 'import json' 2>/dev/null") == 0;
}

// Runs halvork to the end; the trace when it fails.
std::string Halvork(const std::vector<std::string>& words, int expected = 0, std::string* out = nullptr) {
  HalvorkRun run(words);
  int status = run.wait();
  // EXPECT, because ASSERT cannot be used in a function that returns a value. A wrong status is
  // recorded and the caller carries on with whatever was written.
  EXPECT_EQ(status, expected) << run.err();
  if (out) *out = run.out();
  return run.err();
}

TEST(JsonReport, IsJsonOnAFileAndOnStandardOutput) {
  if (!HavePython()) HV_SKIP_OR_FAIL("python3 with its json module is missing");
  testsupport::TempDir dir;
  auto path = [&](const char* name) { return dir.file(name); };

  Halvork({"-i", kPerfDataInput, "-json", "-o", path("file.json")});
  EXPECT_EQ(LoadWithPython(path("file.json")), Json::kWithMember);

  std::string out;
  Halvork({"-i", kPerfDataInput, "-json", "-nofile"}, 0, &out);
  // LoadWithPython takes a path, so captured standard output is saved to a file first.
  ASSERT_TRUE(testsupport::WriteFile(path("nofile.json"), out));
  EXPECT_EQ(LoadWithPython(path("nofile.json")), Json::kWithMember);

  // With a file as well, standard output gets the report without the binary format.
  Halvork({"-i", kPerfDataInput, "-json", "-stdout", "-o", path("both.json")}, 0, &out);
  ASSERT_TRUE(testsupport::WriteFile(path("stdout.json"), out));
  EXPECT_EQ(LoadWithPython(path("both.json")), Json::kWithMember);
  EXPECT_EQ(LoadWithPython(path("stdout.json")), Json::kWithoutMember);

  Halvork({"-i", kPerfDataInput, "-json", "-noBinary", "-o", path("nobinary.json")});
  EXPECT_EQ(LoadWithPython(path("nobinary.json")), Json::kWithoutMember);

  // Without text, the binary format alone, whatever the display format.
  Halvork({"-i", kPerfDataInput, "-json", "-noText", "-o", path("notext-json")});
  Halvork({"-i", kPerfDataInput, "-noText", "-o", path("notext")});
  // Compared byte for byte: adding "-json" must change nothing once the text is left out.
  EXPECT_EQ(testsupport::ReadFile(path("notext-json")), testsupport::ReadFile(path("notext")));

  Halvork({"-i", kPerfDataInput, "-o", path("text.txt")});
  std::string text = testsupport::ReadFile(path("text.txt"));
  EXPECT_EQ(text.rfind("Report Version:", 0), 0u);
  EXPECT_TRUE(e2e::HasBinaryFormat(text));
}

TEST(JsonReport, RegeneratesWithDashILikeTheTextReport) {
  testsupport::TempDir dir;
  Halvork({"-i", kPerfDataInput, "-json", "-o", dir.file("report.json")});
  Halvork({"-i", kPerfDataInput, "-o", dir.file("report.txt")});
  // The empty list stands for the default display. Each round gives both regenerations the same
  // display options, so a difference can come only from the input report.
  for (const std::vector<std::string>& display : {std::vector<std::string>{}, {"-timeline"}, {"-json"}}) {
    std::vector<std::string> fromJson = {"-i", dir.file("report.json"), "-o", dir.file("again-json")};
    std::vector<std::string> fromText = {"-i", dir.file("report.txt"), "-o", dir.file("again-text")};
    fromJson.insert(fromJson.end(), display.begin(), display.end());
    fromText.insert(fromText.end(), display.begin(), display.end());
    Halvork(fromJson);
    Halvork(fromText);
    std::string again = testsupport::ReadFile(dir.file("again-json"));
    EXPECT_FALSE(again.empty());
    EXPECT_EQ(again, testsupport::ReadFile(dir.file("again-text"))) << (display.empty() ? "" : display[0]);
  }
  // Two regenerations that had lost the same content would still be equal, so a text expected from
  // the recording is looked for as well.
  EXPECT_TRUE(Contains(testsupport::ReadFile(dir.file("again-text")), "perfdata_chain"));
}

TEST(JsonReport, AFaultyMemberEndsWithTheDataErrorStatus) {
  testsupport::TempDir dir;
  Halvork({"-i", kPerfDataInput, "-json", "-o", dir.file("good.json")});
  Halvork({"-i", kPerfDataInput, "-json", "-noBinary", "-o", dir.file("nobinary.json")});
  const std::string good = testsupport::ReadFile(dir.file("good.json"));
  const std::string opening = "\"binaryFormat\":\"";
  std::size_t value = good.find(opening);
  ASSERT_NE(value, std::string::npos);
  // From here on, value is the index of the first base64 character, just after the member's
  // opening quote.
  value += opening.size();
  std::string badBase64 = good;
  // Five characters into the value, which is the offset the expected message names.
  badBase64[value + 5] = '*';
  // Ending at value - 1 drops the opening quote too, so the text ends in "binaryFormat":12} and is
  // well-formed JSON with a member of the wrong type.
  std::string number = good.substr(0, value - 1) + "12}\n";
  // Stops inside the string, with neither closing quote nor brace. The value must be longer than
  // 100 characters for this to hold.
  std::string cut = good.substr(0, value + 100);
  // Four base64 characters encode three whole bytes, so the rest still decodes and the damage
  // shows only when the binary format itself is read.
  std::string shortened = good.substr(0, value) + good.substr(value + 4);
  struct Case {
    const char* name;
    std::string contents;
    const char* reason;
  };
  const Case cases[] = {
      {"bad base64", badBase64, "binaryFormat member is not base64 (at offset 5)"},
      {"wrong type", number, "binaryFormat member is not a string"},
      {"truncated", cut, "truncated or malformed JSON"},
      {"a block cut short", shortened, "binaryFormat member holds no intact binary format"},
      {"no member", testsupport::ReadFile(dir.file("nobinary.json")), "no binaryFormat member"},
  };
  for (const Case& c : cases) {
    std::string path = dir.file("faulty.json");
    ASSERT_TRUE(testsupport::WriteFile(path, c.contents));
    std::string err = Halvork({"-i", path, "-nofile"}, kDataError);
    EXPECT_TRUE(Contains(err, "Unable to read the binary format of JSON report " + path + ": " + c.reason))
        << c.name << ": " << err;
  }
}

TEST(JsonReport, ALiveRunWritesJsonThatRegenerates) {
  E2E_REQUIRE_LIVE();
  if (!HavePython()) HV_SKIP_OR_FAIL("python3 with its json module is missing");
  e2e::Fixture target(e2e::UniqueName("json"));
  ASSERT_TRUE(target.ready());
  testsupport::TempDir dir;
  std::string path = dir.file("live.json");
  Halvork({target.pidText(), "1", "10", "-onlyTarget", "-json", "-o", path});
  EXPECT_EQ(LoadWithPython(path), Json::kWithMember);
  // Finding the target in the regenerated text shows that its samples survived the trip through
  // JSON.
  Halvork({"-i", path, "-o", dir.file("again.txt")});
  EXPECT_TRUE(e2e::HasProcess(testsupport::ReadFile(dir.file("again.txt")), target.pid()));
}

}  // namespace

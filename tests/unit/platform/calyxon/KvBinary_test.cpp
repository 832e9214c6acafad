// Symbolication against the fixture objects of tests/fixtures/symbols, the C
// library's separate debug file and the running kernel. Expected source
// positions come from the "MARK" comments of the fixture's sources, expected
// function offsets from addresses the fixture reports at run time.
#include "platform/calyxon/KvBinary.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/calyxon/KvBinaryKernel.h"
#include "platform/calyxon/KvSharedCache.h"
#include "platform/calyxon/KvSymbolication.h"
#include "platform/kestrom/Images.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr std::uint64_t kFilesOnly = 0x274;
// Differs from kFilesOnly in the bit 0x8 alone. The split-library test relies on that difference:
// a root given to addVexonPaths is used once this value has been passed.
constexpr std::uint64_t kFilesAndVexons = 0x27c;

const std::filesystem::path kSourceDir = std::filesystem::path(HALVORK_SOURCE_FIXTURES) / "symbols";

// Returns an empty string when the fixture was not built, which tests use to skip. That check
// comes before canonical, which throws on a path that does not exist. Resolving links matters
// because the path is part of the identity of a file without a build-id.
std::string FixtureFile(const std::string& name) {
  std::string path = testsupport::BuiltProgram(name);
  return path.empty() ? path : std::filesystem::canonical(path).string();
}

// The line of "MARK mark" in a fixture source and the column of callee on it.
struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};
// Stops at the first line containing the mark. The match is by substring, so a new mark must not
// be the beginning of one that stands earlier in the same source: "out" would also match "outer".
Position Mark(const std::string& source, const std::string& mark, const std::string& callee) {
  std::ifstream in(kSourceDir / source);
  std::string text;
  for (std::uint32_t line = 1; std::getline(in, text); ++line) {
    if (text.find("// MARK " + mark) == std::string::npos) continue;
    std::size_t at = text.find(callee);
    // find counts from zero and the expected columns from one, so a callee at index 9 is reported
    // as column 10.
    return Position{line, at == std::string::npos ? 0 : static_cast<std::uint32_t>(at + 1)};
  }
  return {};
}

// Where the dynamic linker mapped the object holding address: the start of
// its lowest mapping. (Reading /proc/self/maps would also see the mappings
// the symbol owners make of the same files.)
std::uint64_t LoadedBase(std::uintptr_t address) {
  // Subtracting this base from a run-time address gives the offset that
  // instructionAtOffsetIntoBinary takes. When dladdr knows no object for the address the result is
  // 0, and such a difference would stay an absolute address.
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(address), &info) == 0) return 0;
  return reinterpret_cast<std::uint64_t>(info.dli_fbase);
}

// The fixture library loaded, and the byte before the return address of its
// outer function's call: as an offset into the library and into the function.
struct OuterCall {
  // The test that receives the handle closes it. Null means the library or one of its two
  // functions could not be had, and the offsets are then meaningless.
  void* handle = nullptr;
  std::uint64_t offset = 0;
  std::uint64_t intoOuter = 0;
};
// RTLD_LOCAL keeps the names out of the global scope, because several fixture libraries loaded by
// this process define functions of the same name.
OuterCall LoadOuterCall(const std::string& lib) {
  void* handle = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return {};
  auto outer = reinterpret_cast<std::uintptr_t (*)(int)>(dlsym(handle, "hv_symbols_outer"));
  auto entry = reinterpret_cast<std::uintptr_t (*)()>(dlsym(handle, "hv_symbols_outer_entry"));
  if (!outer || !entry) {
    // Nothing stays loaded after a failed lookup, as the caller sees a null handle and has nothing
    // to close.
    dlclose(handle);
    return {};
  }
  // outer returns the return address of its call, and one byte less lies inside the call
  // instruction. With the library at 0x7000, the function at 0x7100 and a returned 0x7125, the
  // offset is 0x124 and intoOuter is 0x24.
  return OuterCall{handle, outer(0) - 1 - LoadedBase(entry()), outer(0) - 1 - entry()};
}

struct Frame {
  std::string name;
  // In an expected frame ~0 means "do not compare", used where the fixture reports no entry
  // address for the function.
  std::uint64_t offsetIntoSymbol;
  std::string file;  // last path component; empty: no source
  Position position;
};

// Keeps the order in which enumerateSymbols calls back, which the tests expect to be outermost
// first. Instruction and symbol offsets both count from the segment, so their difference is the
// distance into the function. A null source leaves the file empty and the position at zero.
std::vector<Frame> FramesOf(const KvInstruction& instruction) {
  std::vector<Frame> frames;
  instruction.enumerateSymbols([&](const KvSymbol& symbol, const KvSourceInfo* source) {
    Frame frame{symbol.name(), instruction.offsetIntoSegment() - symbol.offsetIntoSegment(), "", {}};
    if (source) {
      frame.file = std::filesystem::path(source->fileName()).filename().string();
      frame.position = Position{source->lineNum(), source->columnNum()};
    }
    frames.push_back(frame);
  });
  return frames;
}

void ExpectFrames(const std::vector<Frame>& actual, const std::vector<Frame>& expected,
                  const std::string& what) {
  // The size must be settled before the loop indexes both vectors. A failed ASSERT returns from
  // this helper alone, so the calling test goes on.
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(what + " frame " + std::to_string(i));
    EXPECT_EQ(actual[i].name, expected[i].name);
    if (expected[i].offsetIntoSymbol != ~0ull) {
      EXPECT_EQ(actual[i].offsetIntoSymbol, expected[i].offsetIntoSymbol);
    }
    EXPECT_EQ(actual[i].file, expected[i].file);
    EXPECT_EQ(actual[i].position.line, expected[i].position.line);
    EXPECT_EQ(actual[i].position.column, expected[i].position.column);
  }
}

// The fixture program's report: "image TAG START PATH", "pc TAG ADDR", "entry TAG ADDR".
struct FixtureRun {
  std::map<std::string, std::pair<std::uint64_t, std::string>> images;
  std::map<std::string, std::uint64_t> pcs, entries;
};
// The fixture runs as a child process, so the addresses belong to that process and mean something
// only relative to the image starts it reports. If popen fails the maps stay empty, which the
// caller notices by counting images.
FixtureRun RunFixture(const std::string& program) {
  FixtureRun run;
  FILE* out = popen((program + " addresses").c_str(), "r");
  if (out == nullptr) return run;
  char buffer[4096];
  while (fgets(buffer, sizeof buffer, out)) {
    std::istringstream line(buffer);
    std::string kind, tag, address, path;
    line >> kind >> tag >> address >> path;
    const std::uint64_t value = std::stoull(address, nullptr, 16);
    // Only "image" lines carry a fourth word; for the other kinds path stays empty and is not
    // used.
    if (kind == "image") run.images[tag] = {value, path};
    if (kind == "pc") run.pcs[tag] = value;
    if (kind == "entry") run.entries[tag] = value;
  }
  pclose(out);
  return run;
}

// Takes the UUID from the file itself, so the file passes the identity check made when its symbols
// are read. A file that yields no UUID gives null.
std::shared_ptr<KvBinary> BinaryForFile(const std::string& path) {
  auto uuid = KvUuidOfFile(path);
  if (!uuid) return nullptr;
  return KvBinary::binaryWithUUID(*uuid, path);
}

// A root of separate debug files holding the debug file of an object.
std::string MakeDebugRoot(const testsupport::TempDir& dir, const std::string& debugFile) {
  // Without dashes and in lower case, the UUID text is the first 32 digits of the build-id. The
  // first two name the directory and the other 30 begin the file name: DEADBEEF-0102-... becomes
  // de/adbeef0102...
  const std::string hex = KvUuidOfFile(debugFile)->UUIDString();
  std::string id;
  for (char c : hex) {
    if (c != '-') id.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  const std::string root = dir.file("debug");
  std::filesystem::create_directories(root + "/.build-id/" + id.substr(0, 2));
  // The name carries the whole build-id; the UUID keeps only its first 16
  // bytes, so the lookup must find the file by prefix.
  std::filesystem::copy_file(debugFile,
                             root + "/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + "9abc.debug");
  return root;
}

TEST(KvBinary, SymbolicatesInlinedFramesOutermostFirstInPieAndNonPie) {
  const Position outer = Mark("symbols_lib.c", "outer", "hv_symbols_middle");
  const Position middle = Mark("symbols_lib.c", "middle", "hv_symbols_inner");
  const Position inner = Mark("symbols_lib.c", "inner", "hv_symbols_capture_pc");
  const Position leaf = Mark("symbols_main.c", "leaf", "hv_symbols_capture_pc");
  ASSERT_NE(outer.line, 0u);
  ASSERT_NE(leaf.line, 0u);

  for (const char* programName : {"hv_symbols_fixture", "hv_symbols_fixture_nopie"}) {
    SCOPED_TRACE(programName);
    const std::string program = FixtureFile(programName);
    if (program.empty()) HV_SKIP_OR_FAIL("fixture program not built");
    FixtureRun run = RunFixture(program);
    // Must hold before the lookups below, because operator[] on a map would silently create an
    // empty entry for a missing tag.
    ASSERT_EQ(run.images.size(), 2u);
    struct Case {
      const char* image;
      const char* tag;
      std::vector<Frame> frames;  // offsets filled in below
    } cases[] = {
        {"lib",
         "outer",
         {{"hv_symbols_outer", 0, "symbols_lib.c", outer},
          {"hv_symbols_middle", ~0ull, "symbols_lib.c", middle},
          {"hv_symbols_inner", ~0ull, "symbols_lib.c", inner}}},
        {"exe", "leaf", {{"fixture_leaf", 0, "symbols_main.c", leaf}}},
    };
    for (Case& c : cases) {
      const auto& [start, path] = run.images[c.image];
      auto binary = BinaryForFile(path);
      ASSERT_TRUE(binary) << path;
      EXPECT_EQ(binary->name(), std::filesystem::path(path).filename().string());
      // A return address: the call instruction is the byte before it.
      const std::uint64_t pc = run.pcs[c.tag] - 1;
      // The outermost frame is a real function whose entry address the fixture reports, so its
      // offset can be computed. The inlined ones keep ~0.
      c.frames[0].offsetIntoSymbol = pc - run.entries[c.tag];
      // The instruction has to exist before the batch call, which fills in instructions already
      // handed out. Subtracting the image start makes the offset independent of where the program
      // was mapped, with or without PIE.
      auto instruction = binary->instructionAtOffsetIntoBinary(pc - start);
      ASSERT_TRUE(binary->symbolicateAllInstructionsWithOptions(kFilesOnly, -1));
      EXPECT_TRUE(instruction->hasSourceInfo());
      ExpectFrames(FramesOf(*instruction), c.frames, c.tag);
      // Clearing drops the symbol owner, yet the frames must stay readable: an instruction may not
      // depend on the owner that symbolicated it.
      binary->clearBrisveldCache();
      ExpectFrames(FramesOf(*instruction), c.frames, std::string(c.tag) + " after clearing the cache");
    }
  }
}

TEST(KvBinary, SameObjectsForAUuidAndAnOffset) {
  const std::string lib = FixtureFile("libhv_symbols.so");
  if (lib.empty()) HV_SKIP_OR_FAIL("fixture library not built");
  const KvUuid uuid = *KvUuidOfFile(lib);

  std::vector<std::shared_ptr<KvBinary>> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Eight threads race to create one binary, half of them without a path. The vector has its
    // full size beforehand, so each thread writes its own element without a lock, and i is
    // captured by value because the loop changes it.
    threads.emplace_back([&, i] { seen[i] = KvBinary::binaryWithUUID(uuid, i % 2 ? lib : std::string()); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& binary : seen) EXPECT_EQ(binary, seen[0]);
  // The path must be known whichever thread came first, including one that passed an empty string.
  EXPECT_EQ(seen[0]->path(), lib);
  EXPECT_EQ(seen[0]->UUIDString(), uuid.UUIDString());

  auto binary = seen[0];
  EXPECT_EQ(binary->instructionAtOffsetIntoBinary(0x1234), binary->instructionAtOffsetIntoBinary(0x1234));
  // Identity is per byte offset: a neighbour one byte further is a different object, even if both
  // lie in one machine instruction.
  EXPECT_NE(binary->instructionAtOffsetIntoBinary(0x1234), binary->instructionAtOffsetIntoBinary(0x1235));
  auto text = binary->segmentWithName(".text");
  ASSERT_TRUE(text);
  EXPECT_EQ(binary->segmentWithName(".text"), text);
  EXPECT_EQ(text->instructionAtOffsetIntoSegment(4), text->instructionAtOffsetIntoSegment(4));
  for (const auto& none : {binary->bundleIdentifier(), binary->bundleShortVersion(), binary->bundleVersion(),
                           binary->binaryVersion()}) {
    EXPECT_FALSE(none.has_value());
  }
}

TEST(KvBinary, PathsAndNames) {
  struct Case {
    const char* given;  // to binaryWithUUID
    const char* added;  // then to addPath, nullptr: nothing
    const char* path;   // nullptr: none
    const char* name;   // nullptr: none
  } cases[] = {
      {"/usr/lib/x86_64-linux-gnu/libz.so.1", nullptr, "/usr/lib/x86_64-linux-gnu/libz.so.1", "libz.so.1"},
      {"relative/libz.so.1", nullptr, nullptr, nullptr},  // only absolute paths are taken here
      {"", "linux-vdso.so.1", "linux-vdso.so.1", "linux-vdso.so.1"},
      {"/first/a.so", "/second/b.so", "/first/a.so", "a.so"},
      {"", nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // A random UUID gives each case a new binary, so a path learned in an earlier case cannot leak
    // into this one.
    auto binary = KvBinary::binaryWithUUID(KvUuid::Random(), c.given);
    // addPath accepts a bare name, which binaryWithUUID would ignore, so the vdso can still be
    // named. A path already present stays in front: after /first/a.so, adding /second/b.so changes
    // neither path nor name.
    if (c.added) binary->addPath(c.added);
    EXPECT_EQ(binary->path(), c.path ? std::optional<std::string>(c.path) : std::nullopt) << c.given;
    EXPECT_EQ(binary->name(), c.name ? std::optional<std::string>(c.name) : std::nullopt) << c.given;
  }
}

TEST(KvBinary, DebugFilesAreFoundByBuildIdInFilesAndRoots) {
  const std::string debug = FixtureFile("libhv_symbols_split.debug");
  const std::string otherDebug = FixtureFile("libhv_symbols_split2.debug");
  if (debug.empty() || otherDebug.empty()) HV_SKIP_OR_FAIL("split fixture library not built");
  // The UUID is read from the library while the places hold its debug file. The two are different
  // files joined by the build-id they share.
  const KvUuid uuid = *KvUuidOfFile(FixtureFile("libhv_symbols_split.so"));
  testsupport::TempDir dir;
  const std::string root = MakeDebugRoot(dir, debug);
  testsupport::TempDir emptyDir;

  struct Case {
    const char* what;
    std::vector<std::string> places;
    bool found;
  } cases[] = {
      {"the debug file itself", {debug}, true},
      {"another object's debug file", {otherDebug}, false},
      {"a root holding it", {root}, true},
      {"a root without it, then the file", {emptyDir.path(), debug}, true},
      {"a relative path", {"libhv_symbols_split.debug"}, false},
      {"nothing", {}, false},
  };
  // A place may be a file or a root, and one without a match does not end the search: the empty
  // directory is passed over and the file after it is found. Another object's debug file is
  // refused although it exists and is readable.
  for (const Case& c : cases) {
    EXPECT_EQ(KvFindDebugFile(uuid, c.places).has_value(), c.found) << c.what;
  }
}

TEST(KvBinary, SegmentOffsetsCountFromTheSectionStart) {
  const std::string lib = FixtureFile("libhv_symbols.so");
  if (lib.empty()) HV_SKIP_OR_FAIL("fixture library not built");
  const OuterCall call = LoadOuterCall(lib);
  ASSERT_TRUE(call.handle) << dlerror();
  const std::uint64_t offset = call.offset;
  const std::uint64_t intoOuter = call.intoOuter;

  auto binary = BinaryForFile(lib);
  ASSERT_TRUE(binary->cacheSymbolOwnerWithOptions(kFilesOnly, -1));
  auto text = binary->segmentWithName(".text");
  ASSERT_TRUE(text);
  // These bounds come before the subtraction below, since an unsigned offset smaller than the
  // section start would wrap to a huge value.
  ASSERT_GT(offset, text->offsetIntoBinary());
  ASSERT_LT(offset - text->offsetIntoBinary(), text->size());
  // If .text starts at 0x1000 and the call is at 0x1124, the segment is asked for 0x124 and the
  // instruction must report 0x1124 again as its offset into the binary.
  auto viaSegment = text->instructionAtOffsetIntoSegment(offset - text->offsetIntoBinary());
  EXPECT_EQ(viaSegment->offsetIntoBinary(), offset);
  EXPECT_EQ(viaSegment->segmentName(), ".text");
  ASSERT_TRUE(binary->symbolicateAllInstructionsWithOptions(kFilesOnly, -1));
  auto frames = FramesOf(*viaSegment);
  // One address yields three frames: the outer function and the two inlined into it, so index 2 is
  // the innermost.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].name, "hv_symbols_outer");
  EXPECT_EQ(frames[0].offsetIntoSymbol, intoOuter);
  EXPECT_EQ(frames[2].name, "hv_symbols_inner");

  // Segments go by ELF section names. An unknown name, or a Mach-O one such as __TEXT, gives null
  // instead of an empty segment.
  EXPECT_EQ(binary->segmentWithName(".no_such_section"), nullptr);
  EXPECT_EQ(binary->segmentWithName("__TEXT"), nullptr);
  dlclose(call.handle);
}

TEST(KvBinary, OneInstructionGetsWhatTheBatchGivesAndNoOtherIsTouched) {
  const std::string lib = FixtureFile("libhv_symbols.so");
  if (lib.empty()) HV_SKIP_OR_FAIL("fixture library not built");
  const OuterCall call = LoadOuterCall(lib);
  ASSERT_TRUE(call.handle) << dlerror();
  const std::uint64_t offset = call.offset;

  auto binary = BinaryForFile(lib);
  auto text = binary->segmentWithName(".text");
  ASSERT_TRUE(text);
  // The same byte twice (by the binary and by its segment) and a neighbour.
  auto alone = binary->instructionAtOffsetIntoBinary(offset);
  auto inSegment = text->instructionAtOffsetIntoSegment(offset - text->offsetIntoBinary());
  auto neighbour = binary->instructionAtOffsetIntoBinary(offset + 1);
  // Results belong to the instruction object, not to the address: the one made through the binary
  // stays unsymbolicated although it stands for the same byte.
  ASSERT_TRUE(binary->symbolicateInstructionWithOptions(*inSegment, kFilesOnly, -1));
  EXPECT_FALSE(alone->isSymbolicated());
  EXPECT_FALSE(neighbour->isSymbolicated());
  // Another alone, then the batch gives the rest.
  ASSERT_TRUE(binary->symbolicateInstructionWithOptions(*alone, kFilesOnly, -1));
  EXPECT_FALSE(neighbour->isSymbolicated());
  // The batch must still reach what the single calls left out, here the neighbour.
  ASSERT_TRUE(binary->symbolicateAllInstructionsWithOptions(kFilesOnly, -1));
  EXPECT_TRUE(neighbour->isSymbolicated());

  const std::vector<Frame> frames = FramesOf(*inSegment);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].name, "hv_symbols_outer");
  EXPECT_EQ(frames[0].offsetIntoSymbol, call.intoOuter);
  // The expected side is itself a measured result, so the offsets of the inlined frames are
  // compared here too, not skipped through ~0.
  ExpectFrames(FramesOf(*alone), frames, "by the binary");

  // Without a usable file nothing is given.
  auto unusable = KvBinary::binaryWithUUID(KvUuid::Random(), "/nonexistent/libhv_symbols.so");
  auto none = unusable->instructionAtOffsetIntoBinary(offset);
  // Failure is reported by the return value, and the instruction remains unsymbolicated, so a
  // later attempt is not mistaken for finished work.
  EXPECT_FALSE(unusable->symbolicateInstructionWithOptions(*none, kFilesOnly, -1));
  EXPECT_FALSE(none->isSymbolicated());
  dlclose(call.handle);
}

TEST(KvBinary, UsesOnlyRegularFilesWhoseIdentityMatches) {
  testsupport::TempDir dir;
  const std::string lib = FixtureFile("libhv_symbols.so");
  if (lib.empty()) HV_SKIP_OR_FAIL("fixture library not built");
  const std::string fifo = dir.file("fifo");
  // Opening a FIFO for reading waits for a writer, and none comes here, so a plain blocking open
  // would hang the test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string notElf = dir.file("text");
  ASSERT_TRUE(testsupport::WriteFile(notElf, "not an object file\n"));
  const std::string copy = dir.file("copy.so");
  std::filesystem::copy_file(lib, copy);

  struct Case {
    const char* what;
    std::string path;
    bool usable;
  } cases[] = {
      {"another file's build-id", lib, false},
      {"a FIFO (must not block)", fifo, false},
      {"a directory", dir.path(), false},
      {"a device", "/dev/zero", false},
      {"a file of /proc", "/proc/kcore", false},
      {"not an object file", notElf, false},
      {"a missing file", dir.file("missing"), false},
      {"a relative path", "libhv_symbols.so", false},
  };
  for (const Case& c : cases) {
    // A fresh UUID per case, so no earlier path of the registry helps.
    auto binary = KvBinary::binaryWithUUID(KvUuid::Random(), "");
    // addPath is used because binaryWithUUID drops relative paths: this way the relative case
    // really reaches the check made when the file is used.
    binary->addPath(c.path);
    // The wider options are passed on purpose: a file must be refused even when separate debug
    // files may be searched as well.
    EXPECT_EQ(binary->cacheSymbolOwnerWithOptions(kFilesAndVexons, -1), c.usable) << c.what;
    EXPECT_FALSE(binary->symbolicateAllInstructionsWithOptions(kFilesOnly, -1)) << c.what;
  }

  // A copy carries the same build-id, so it serves as the file wherever it is.
  auto binary = KvBinary::binaryWithUUID(*KvUuidOfFile(lib), copy);
  EXPECT_TRUE(binary->cacheSymbolOwnerWithOptions(kFilesOnly, -1));
}

TEST(KvBinary, FileWithoutBuildIdIsKnownByItsIdentity) {
  const std::string lib = FixtureFile("libhv_symbols_noid.so");
  if (lib.empty()) HV_SKIP_OR_FAIL("fixture library not built");
  auto uuid = KvUuidOfFile(lib);
  ASSERT_TRUE(uuid);
  // Without a build-id the UUID falls back to the identity made of the path and the file's stat
  // facts.
  EXPECT_EQ(uuid, KvUuid::FromFileWithoutBuildId(lib));

  void* handle = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto outer = reinterpret_cast<std::uintptr_t (*)(int)>(dlsym(handle, "hv_symbols_outer"));
  auto binary = KvBinary::binaryWithUUID(*uuid, lib);
  // The return address serves twice, as the position wanted and as an address inside the library
  // from which its base is found. The second call gives the same value because the call site is
  // fixed.
  auto instruction = binary->instructionAtOffsetIntoBinary(outer(0) - 1 - LoadedBase(outer(0)));
  ASSERT_TRUE(binary->symbolicateAllInstructionsWithOptions(kFilesOnly, -1));
  auto frames = FramesOf(*instruction);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].name, "hv_symbols_outer");

  // A copy is another file: it does not stand for the original.
  testsupport::TempDir dir;
  std::filesystem::copy_file(lib, dir.file("copy.so"));
  // Equal contents do not help here: the path is part of the identity. A library with a build-id
  // behaves the other way, and its copy is accepted.
  EXPECT_NE(KvUuidOfFile(dir.file("copy.so")), uuid);
  dlclose(handle);
}

TEST(KvBinary, FileWithoutBuildIdMatchesTheIdentityCapturesSavedBefore) {
  const std::string lib = FixtureFile("libhv_symbols_noid.so");
  if (lib.empty()) HV_SKIP_OR_FAIL("fixture library not built");
  struct stat st;
  ASSERT_EQ(stat(lib.c_str(), &st), 0);
  const kestrom::FileFacts facts = kestrom::FileFactsOf(st);
  kestrom::FileFacts changed = facts;
  // One byte more stands for the file as it was before a change, so the identity differs in the
  // size alone.
  changed.size += 1;
  struct Case {
    const char* what;
    KvUuid uuid;
    bool usable;
  } cases[] = {
      {"its identity", KvUuid(kestrom::FileIdentity(lib, facts)), true},
      {"the identity captures gave it before", KvUuid(kestrom::LegacyFileIdentity(lib, facts)), true},
      {"that of another path", KvUuid(kestrom::LegacyFileIdentity(lib + ".old", facts)), false},
      {"that of the file before it changed", KvUuid(kestrom::LegacyFileIdentity(lib, changed)), false},
  };
  for (const Case& c : cases) {
    auto binary = KvBinary::binaryWithUUID(c.uuid, lib);
    // The current and the older identity are both accepted, provided they were made from this path
    // and the file's present facts. Saved captures with the older value therefore still find their
    // file.
    EXPECT_EQ(binary->cacheSymbolOwnerWithOptions(kFilesOnly, -1), c.usable) << c.what;
  }
}

struct SplitObject {
  // The test that receives the handle closes it. A null handle covers both a fixture that was not
  // built and one that failed to load, and the offsets are then unset.
  void* handle = nullptr;
  std::string path;
  std::uint64_t localOffset = 0;  // inside the file-local function
  std::uint64_t outerOffset = 0;  // inside the inlined functions
};
SplitObject LoadSplit(const std::string& name) {
  SplitObject split;
  split.path = FixtureFile(name);
  if (split.path.empty()) return split;
  split.handle = dlopen(split.path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (split.handle == nullptr) return split;
  auto viaLocal = reinterpret_cast<std::uintptr_t (*)()>(dlsym(split.handle, "hv_symbols_via_local"));
  auto outer = reinterpret_cast<std::uintptr_t (*)(int)>(dlsym(split.handle, "hv_symbols_outer"));
  // Both offsets can share this base, as the two functions live in the same object.
  const std::uint64_t base = LoadedBase(viaLocal());
  split.localOffset = viaLocal() - 1 - base;
  split.outerOffset = outer(0) - 1 - base;
  return split;
}

TEST(KvBinary, SeparateDebugFileOnlyWhenDebugSymbolBundlesAreAsked) {
  SplitObject split = LoadSplit("libhv_symbols_split.so");
  if (split.handle == nullptr) HV_SKIP_OR_FAIL("split fixture library not built");
  testsupport::TempDir dir;
  // The roots are registered on the class, not on one binary, so they have to match by build-id
  // and do not disturb tests of other objects.
  KvBinary::addVexonPaths({MakeDebugRoot(dir, FixtureFile("libhv_symbols_split.debug"))});

  auto binary = BinaryForFile(split.path);
  auto local = binary->instructionAtOffsetIntoBinary(split.localOffset);
  auto outer = binary->instructionAtOffsetIntoBinary(split.outerOffset);
  // The stripped object alone: exported names only, no source. (Symbols,
  // once found, stay for the process: only a fresh instruction shows this.)
  const bool fresh = !local->isSymbolicated();
  // Binaries are shared within the process, so an owner left by an earlier run of this test could
  // already know the debug file. Clearing makes the next call start from the stripped object.
  binary->clearBrisveldCache();
  ASSERT_TRUE(binary->symbolicateAllInstructionsWithOptions(kFilesOnly, -1));
  if (fresh) {
    // The local function has no exported name, so the stripped object gives it no symbol at all.
    // The outer one is exported and gets one name, without the functions inlined into it.
    EXPECT_EQ(local->numSymbols(), 0u);
    ASSERT_EQ(outer->numSymbols(), 1u);
    EXPECT_FALSE(outer->hasSourceInfo());
  }

  // Asking for bundles finds the debug file by build-id; the later pass with
  // the plain options uses the owner it left.
  ASSERT_TRUE(binary->cacheSymbolOwnerWithOptions(kFilesAndVexons, -1));
  ASSERT_TRUE(binary->symbolicateAllInstructionsWithOptions(kFilesOnly, -1));
  ExpectFrames(
      FramesOf(*local),
      {{"hv_symbols_local", ~0ull, "symbols_lib.c", Mark("symbols_lib.c", "local", "hv_symbols_capture_pc")}},
      "local");
  // The same instruction had one symbol at most from the stripped object and now has three, so a
  // later pass must be able to replace a poorer result with a richer one.
  EXPECT_EQ(outer->numSymbols(), 3u);
  EXPECT_TRUE(outer->hasSourceInfo());
  dlclose(split.handle);
}

TEST(KvBinary, ExtraSymbolRootsServeEverySymbolication) {
  SplitObject split = LoadSplit("libhv_symbols_split2.so");
  if (split.handle == nullptr) HV_SKIP_OR_FAIL("split fixture library not built");
  testsupport::TempDir dir;
  // This fixture is a second split library with its own build-id, so the root registered by the
  // test above cannot supply its debug file.
  KvSharedCache::addLrxSymDir(MakeDebugRoot(dir, FixtureFile("libhv_symbols_split2.debug")));

  // Without the object itself, the debug file stands in for it.
  auto binary = KvBinary::binaryWithUUID(*KvUuidOfFile(split.path), "");
  auto local = binary->instructionAtOffsetIntoBinary(split.localOffset);
  // The plain options are enough here: a directory added through addLrxSymDir is searched without
  // the extra bit that addVexonPaths roots need.
  ASSERT_TRUE(binary->symbolicateAllInstructionsWithOptions(kFilesOnly, -1));
  ASSERT_EQ(local->numSymbols(), 1u);
  EXPECT_TRUE(local->hasSourceInfo());
  EXPECT_EQ(FramesOf(*local)[0].name, "hv_symbols_local");
  dlclose(split.handle);
}

TEST(KvBinary, LibcFrameGetsWhatOnlyItsDebugFileKnows) {
  std::string libc;
  {
    std::istringstream maps(testsupport::ReadFile("/proc/self/maps"));
    std::string line;
    while (std::getline(maps, line)) {
      std::size_t at = line.find('/');
      // The path is cut from the first slash to the end of the line, past the address, permission
      // and inode columns. This names the C library really mapped into the process, wherever the
      // system keeps it.
      if (at != std::string::npos && line.ends_with("/libc.so.6")) libc = line.substr(at);
    }
  }
  ASSERT_FALSE(libc.empty());
  auto uuid = KvUuidOfFile(libc);
  ASSERT_TRUE(uuid);
  if (!KvFindDebugFile(*uuid, {"/usr/lib/debug"}))
    HV_SKIP_OR_FAIL("no debug file for the C library (libc6-dbg)");

  // RTLD_NOLOAD returns a handle only if the library is already loaded, so no second copy can be
  // mapped. Looking getpid up through it finds the library's own function, and closing the handle
  // leaves the library mapped because the process depends on it.
  void* self = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(self, nullptr);
  const auto getpidAddress = reinterpret_cast<std::uintptr_t>(dlsym(self, "getpid"));
  dlclose(self);
  auto binary = KvBinary::binaryWithUUID(*uuid, libc);
  // Four bytes past the entry point, so the outermost frame must report an offset of 4 below.
  auto instruction = binary->instructionAtOffsetIntoBinary(getpidAddress + 4 - LoadedBase(getpidAddress));

  // The system's debug file serves every symbolication, not only one that
  // asks for debug-symbol bundles.
  binary->clearBrisveldCache();
  ASSERT_TRUE(binary->symbolicateAllInstructionsWithOptions(kFilesOnly, -1));
  ASSERT_TRUE(instruction->hasSourceInfo()) << "the installed object has no line information of its own";
  auto frames = FramesOf(*instruction);
  EXPECT_EQ(frames[0].offsetIntoSymbol, 4u);
  // The last frame is the innermost one, whose source position describes the address itself.
  EXPECT_FALSE(frames.back().file.empty());
  EXPECT_GT(frames.back().position.line, 0u);
}

TEST(KvBinary, KernelFramesFromKallsymsWhenTheBuildIdIsTheRunningOne) {
  auto images = KvRunningKernelImages();
  if (images.empty())
    HV_SKIP_OR_FAIL("the kernel hides its addresses (needs CAP_SYSLOG and kptr_restrict below 2)");
  // The list may begin with a module, whose addresses do not count from the kernel's start, so the
  // first entry that is not a module is chosen.
  const KvKernelImage& kernel = images[0].isModule ? *std::find_if(images.begin(), images.end(),
                                                                   [](const auto& i) { return !i.isModule; })
                                                   : images[0];
  auto symbols = KvParseKallsyms(testsupport::ReadFile("/proc/kallsyms"));
  // Several names may share an address; take one that stands alone.
  std::optional<KvKallsym> target;
  // The bounds keep both neighbours in range, and writing i + 1 < size() avoids the wrap that
  // size() - 1 would give on an empty list.
  for (std::size_t i = 1; i + 1 < symbols.size(); ++i) {
    // Comparing neighbours works because the parsed list is ordered by address. The next symbol
    // must lie more than 8 bytes on, so that the address 8 bytes into schedule still belongs to
    // it.
    if (symbols[i].name == "schedule" && symbols[i].module.empty() &&
        symbols[i - 1].address < symbols[i].address && symbols[i + 1].address > symbols[i].address + 8) {
      target = symbols[i];
    }
  }
  ASSERT_TRUE(target) << "no kernel symbol schedule";

  // No path is given: the build-id of the running kernel is enough to select its symbol table.
  auto binary = KvBinary::binaryWithUUID(kernel.uuid, "");
  EXPECT_EQ(binary->name(), kKvKernelImageName);
  auto instruction = binary->instructionAtOffsetIntoBinary(target->address + 8 - kernel.startAddress);
  ASSERT_TRUE(binary->symbolicateAllInstructionsWithOptions(kFilesOnly, -1));
  // The symbol table holds names and addresses, so the frame has no file and its position stays
  // zero.
  ExpectFrames(FramesOf(*instruction), {{"schedule", 8, "", {}}}, "kernel");

  // An offset past the kernel image belongs to nothing.
  auto beyond = binary->instructionAtOffsetIntoBinary(kernel.endAddress - kernel.startAddress + 0x1000);
  // The batch succeeds although one instruction gets no symbol: its result tells that an owner was
  // there, not that each address was named.
  ASSERT_TRUE(binary->symbolicateAllInstructionsWithOptions(kFilesOnly, -1));
  EXPECT_EQ(beyond->numSymbols(), 0u);

  // Not the running kernel: no owner.
  EXPECT_FALSE(KvBinary::binaryWithUUID(KvUuid::Random(), "")->cacheSymbolOwnerWithOptions(kFilesOnly, -1));
}

TEST(KvBinaryKernel, ImageNamesWithoutTheSymbolTableAgreeWithTheImages) {
  const std::vector<KvKernelImage> images = KvRunningKernelImages();
  if (images.empty())
    HV_SKIP_OR_FAIL("the kernel hides its addresses (needs CAP_SYSLOG and kptr_restrict below 2)");
  // Asked first, the names are read the short way; asked after the images, from them.
  for (bool namesFirst : {true, false}) {
    KvForgetRunningKernelImages();
    // This call fills the cache just emptied, so the names below are read from the images. In the
    // other round the cache stays empty and the name lookup has to work by itself.
    if (!namesFirst) (void)KvRunningKernelImages();
    for (const KvKernelImage& image : images)
      EXPECT_EQ(KvRunningKernelImageName(image.uuid), image.name) << "names first: " << namesFirst;
    // A UUID that belongs to no image gives no name in either order.
    EXPECT_EQ(KvRunningKernelImageName(KvUuid::Random()), std::nullopt);
  }
}

// A frame that names its function learns nothing from an owner that knows
// names only, so a reparse need not ask it; one over a file with debug data
// may add inlined functions and source positions.
TEST(KvBinaryKernel, OnlyTheKernelsOwnerKnowsNamesOnly) {
  const std::string lib = FixtureFile("libhv_symbols.so");
  if (lib.empty()) HV_SKIP_OR_FAIL("fixture library not built");
  auto file = KvBinary::binaryWithUUID(*KvUuidOfFile(lib), lib);
  // An earlier test may have left an owner on this shared binary, and the check for "no owner yet"
  // would then start from the wrong state.
  file->clearBrisveldCache();
  EXPECT_FALSE(file->ownerGivesNamesOnly()) << "no owner yet";
  ASSERT_TRUE(file->cacheSymbolOwnerWithOptions(kFilesOnly, -1));
  EXPECT_FALSE(file->ownerGivesNamesOnly());
  file->clearBrisveldCache();

  // The file-backed half comes first, so it is checked even on systems where the kernel half has
  // to be skipped.
  const std::vector<KvKernelImage> images = KvRunningKernelImages();
  if (images.empty())
    HV_SKIP_OR_FAIL("the kernel hides its addresses (needs CAP_SYSLOG and kptr_restrict below 2)");
  auto kernel = KvBinary::binaryWithUUID(images.front().uuid, "");
  ASSERT_TRUE(kernel->cacheSymbolOwnerWithOptions(kFilesOnly, -1));
  EXPECT_TRUE(kernel->ownerGivesNamesOnly());
  kernel->clearBrisveldCache();
  // The answer describes the cached owner and not the binary, so it falls back to false once the
  // owner is gone.
  EXPECT_FALSE(kernel->ownerGivesNamesOnly());
}

TEST(KvBinary, NameIsAppendedAsItIsGiven) {
  struct Case {
    const char* path;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"/usr/lib/libfoo.so.1", "libfoo.so.1"}, {"/usr/lib/", std::nullopt}, {"", std::nullopt}};
  for (const Case& c : cases) {
    auto binary = KvBinary::binaryWithUUID(KvUuid::Random(), c.path);
    // The prefix shows that text already in the string is kept, both when a name is added and when
    // there is none. A path ending in a slash has no last component and therefore counts as
    // nameless.
    std::string out = "pre:";
    EXPECT_EQ(binary->appendName(out), c.name.has_value()) << c.path;
    EXPECT_EQ(out, "pre:" + c.name.value_or("")) << c.path;
    EXPECT_EQ(binary->name(), c.name) << c.path;
  }
}

TEST(KvBinaryKernel, ParsesKallsymsTextSymbolsOnly) {
  const char* text =
      "ffffffff81000000 T _text\n"
      "ffffffff81000010 t local_helper\n"
      "ffffffff81400000 D some_data\n"
      "ffffffffc0001000 t mod_fn\t[ext4]\n"
      "0000000000000000 W weak_zero\n"
      "garbage line\n"
      "ffffffff8100zz00 T bad_address\n"
      "ffffffff81000008 T\n";
  // Four of the eight lines survive. The D line is data, the garbage line has no address, "zz" is
  // not hexadecimal and the last line lacks a name. weak_zero comes first because its address is
  // 0.
  auto symbols = KvParseKallsyms(text);
  ASSERT_EQ(symbols.size(), 4u);
  EXPECT_EQ(symbols[0].name, "weak_zero");
  EXPECT_EQ(symbols[1].name, "_text");
  EXPECT_EQ(symbols[2].address, 0xffffffff81000010ull);
  EXPECT_EQ(symbols[3].name, "mod_fn");
  // The tab and the brackets around the module are removed. A kernel symbol has no such column and
  // its module stays empty.
  EXPECT_EQ(symbols[3].module, "ext4");
  EXPECT_TRUE(symbols[2].module.empty());
}

TEST(KvBinaryKernel, KallsymsOrderedByAddressWithTiesAsListedAndModulesKept) {
  // Modules are listed in load order, not by address; a module seen again
  // after another keeps its own name.
  const char* text =
      "ffffffffc0200000 t b_fn\t[mod_b]\n"
      "ffffffffc0100000 t a_first\t[mod_a]\n"
      "ffffffffc0100000 t a_alias\t[mod_a]\n"
      "ffffffff81000000 T _text\n"
      "ffffffffc0200000 t b_alias\t[mod_b]\n"
      "ffffffffc0100010 T a_next\t[mod_a]\n";
  std::vector<std::pair<std::string, std::string>> got;
  for (const KvKallsym& symbol : KvParseKallsyms(text)) got.emplace_back(symbol.name, symbol.module);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"_text", ""},       {"a_first", "mod_a"}, {"a_alias", "mod_a"},
      {"a_next", "mod_a"}, {"b_fn", "mod_b"},    {"b_alias", "mod_b"}};
  // At 0xffffffffc0100000, a_first stays before a_alias as listed, so the sort must keep the order
  // of equal addresses. mod_b is listed on both sides of mod_a, and b_alias must still carry
  // mod_b.
  EXPECT_EQ(got, expected);
}

TEST(KvBinary, DemanglesCxxNamesOnly) {
  // The mangled name spells each part with its length, 2hv 5Outer 3run, and the final i is the int
  // parameter.
  EXPECT_EQ(KvDemangle("_ZN2hv5Outer3runEi"), "hv::Outer::run(int)");
  EXPECT_EQ(KvDemangle("plain_c_name"), "plain_c_name");
  // The prefix alone does not make a mangled name: text that fails to demangle comes back
  // unchanged.
  EXPECT_EQ(KvDemangle("_Znot_really"), "_Znot_really");
}

}  // namespace

namespace {

// Entries of the procedure linkage tables (.plt, .plt.got) are named as the
// system's disassembler names them, "function@plt", anywhere inside them.
TEST(KvBinary, PltEntriesAreNamedAfterTheirFunction) {
  for (const char* fixture : {"hv_fixture_perfdata", "libhv_symbols.so"}) {
    SCOPED_TRACE(fixture);
    const std::string path = FixtureFile(fixture);
    if (path.empty()) HV_SKIP_OR_FAIL(std::string(fixture) + " not built");
    // The quotes keep a path with spaces in one piece. If objdump is missing, popen still succeeds
    // through the shell and the output is merely empty, which the count below catches.
    FILE* disassembly = popen(("objdump -d '" + path + "' 2>/dev/null").c_str(), "r");
    ASSERT_NE(disassembly, nullptr);
    std::map<std::uint64_t, std::string> entries;  // "0000000000001030 <read@plt>:"
    char buffer[4096];
    while (fgets(buffer, sizeof buffer, disassembly)) {
      std::string line = buffer;
      std::size_t open = line.find(" <"), close = line.find("@plt>:");
      // The colon after "@plt>" marks the heading of an entry. A call instruction that mentions
      // "<read@plt>" as its target has no colon there and is passed over.
      if (open == std::string::npos || close == std::string::npos || close < open) continue;
      // For "0000000000001030 <read@plt>:" open is 16 and close is 22, so 22 + 4 - 16 - 2 = 8
      // characters are taken from index 18: "read@plt".
      entries[std::stoull(line.substr(0, open), nullptr, 16)] = line.substr(open + 2, close + 4 - open - 2);
    }
    pclose(disassembly);
    // Without this minimum an empty listing would let the loops below run zero times and the test
    // pass without checking anything.
    ASSERT_GE(entries.size(), 2u) << "objdump names no PLT entries of " << path;

    auto binary = BinaryForFile(path);
    ASSERT_TRUE(binary);
    std::map<std::uint64_t, std::shared_ptr<KvInstruction>> instructions;
    for (const auto& [address, name] : entries)
      instructions[address] = binary->instructionAtOffsetIntoBinary(address + 4);
    // One batch serves the instructions made above, each 4 bytes into its entry, so a lookup that
    // matched entry starts alone would fail.
    ASSERT_TRUE(binary->symbolicateAllInstructionsWithOptions(kFilesOnly, -1));
    for (const auto& [address, name] : entries) {
      std::vector<Frame> frames = FramesOf(*instructions[address]);
      ASSERT_EQ(frames.size(), 1u) << name;
      EXPECT_EQ(frames[0].name, name);
      EXPECT_EQ(frames[0].offsetIntoSymbol, 4u) << name;
    }
  }
}

}  // namespace

/*
 * Builds sample streams in memory, parses them into a store and checks the text printed from it,
 * for the sectioned report format and for the options that filter or label stacks by power source.
 * StoreOf turns bytes into a postprocessed store, and Print runs a new printer over a store and
 * returns the text. The tests then search that text for labels, counts and frames. Print builds
 * the two-process store itself when it is given none; tests that set a target process or need
 * their own samples pass one in.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "platform/calyxon/KvSamplePrinter.h"
#include "platform/calyxon/KvSampleStore.h"
#include "tests/support/MicrokestromDatastore.h"

namespace {

using namespace testing_microkestroms;

// The return value has to equal the byte count, so a stream that is read in part fails here and
// not later as a puzzling report. Options are set before the bytes go in and postprocess runs
// after them; keep that order. The check is an EXPECT because a fatal assertion cannot be used in
// a function that returns a value.
std::shared_ptr<KvSampleStore> StoreOf(const std::vector<std::uint8_t>& bytes) {
  auto store = KvSampleStore::createForFileParsing();
  store->setDataGatheringOptions(0);
  EXPECT_EQ(store->addMicrokestromsFromData(bytes, 0, 0, 0, -1, 0, nullptr),
            static_cast<std::int64_t>(bytes.size()));
  store->postprocess();
  return store;
}

// The default argument is evaluated anew on each call, so two calls without a store share no
// state.
std::string Print(const std::shared_ptr<KvSamplePrintOptions>& options,
                  std::shared_ptr<KvSampleStore> store = StoreOf(TwoProcessStream().bytes())) {
  auto printer = KvSamplePrinter::createWithSampleStore(store);
  printer->setOptions(options);
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* stream = open_memstream(&text, &size);
  printer->printToStream(stream);
  // open_memstream sets text and size on flush or close, so the string can be built only after
  // this call. The buffer then belongs to the caller, hence the free.
  std::fclose(stream);
  std::string out(text, size);
  std::free(text);
  return out;
}

TEST(KvSamplePrinterMicrokestroms, EachProcessIsAVoltrumSectionWithItsCountsByKind) {
  auto options = KvSamplePrintOptions::create();
  options->setMicrokestromsFormat(true);
  std::string text = Print(options);
  // Labels are padded to 20 columns and the spaces are part of the check: 12 characters of label
  // and 8 spaces here.
  EXPECT_NE(text.find("Voltrum for:        editor [100]"), std::string::npos) << text;
  EXPECT_NE(text.find("Voltrum for:        indexer [200]"), std::string::npos);
  EXPECT_EQ(text.find("Process:"), std::string::npos);
  EXPECT_NE(text.find("Microkestroms:      interrupt 3, timer 1, io 1, pmi 0, macf 0"), std::string::npos);
  EXPECT_NE(text.find("Bytes written:"), std::string::npos);

  // Without the format, the same store prints plain process sections.
  std::string plain = Print(KvSamplePrintOptions::create());
  EXPECT_NE(plain.find("Process:            editor [100]"), std::string::npos);
  EXPECT_EQ(plain.find("Microkestroms:"), std::string::npos);
}

TEST(KvSamplePrinterMicrokestroms, PowerSourceOptionsKeepTheSamplesOfThatSource) {
  // A null count string means that the process must print no thread at all under this option.
  struct Case {
    const char* name;
    bool omitOnAC, omitOnBattery;
    const char* editorCounts;
    const char* indexerCounts;
  };
  // The editor runs on AC, the indexer on battery (TwoProcessStream).
  const Case cases[] = {
      {"-batteryonly", true, false, nullptr, "interrupt 3, timer 1, io 1"},
      {"-aconly", false, true, "interrupt 3, timer 1, io 1", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = KvSamplePrintOptions::create();
    options->setMicrokestromsFormat(true);
    options->setOmitStacksOnAC(c.omitOnAC);
    options->setOmitStacksOnBattery(c.omitOnBattery);
    std::string text = Print(options);
    EXPECT_EQ(text.find("no power source is recorded"), std::string::npos);
    // Cuts one process out of the report, from its header to the next image list. A missing header
    // gives an empty string, so a process that was dropped whole also passes the check that it has
    // no thread.
    auto section = [&text](const char* header) {
      std::size_t at = text.find(header);
      return at == std::string::npos ? std::string() : text.substr(at, text.find("Binary Images:", at) - at);
    };
    std::string editor = section("Voltrum for:        editor");
    std::string indexer = section("Voltrum for:        indexer");
    if (c.editorCounts)
      EXPECT_NE(editor.find(c.editorCounts), std::string::npos) << text;
    else
      EXPECT_EQ(editor.find("Thread 0x"), std::string::npos) << text;
    if (c.indexerCounts)
      EXPECT_NE(indexer.find(c.indexerCounts), std::string::npos) << text;
    else
      EXPECT_EQ(indexer.find("Thread 0x"), std::string::npos) << text;
  }
}

TEST(KvSamplePrinterMicrokestroms, SamplesOfUnknownPowerSourceAreDroppedByEitherOption) {
  MicrokestromStream stream;
  stream.streamInfo().loadInfos().sample(kEditorPid, kKvMicrokestromInterrupt, 1, KvPowerSource::kUnknown);
  auto store = StoreOf(stream.bytes());
  for (bool batteryOnly : {true, false}) {
    auto options = KvSamplePrintOptions::create();
    // Exactly one of the two options is on in each round.
    options->setOmitStacksOnAC(batteryOnly);
    options->setOmitStacksOnBattery(!batteryOnly);
    std::string report = Print(options, store);
    EXPECT_EQ(report.find("Thread 0x"), std::string::npos) << report;
    // The control: the same store does print a thread without the options, so its absence above
    // comes from the filter and not from an empty store.
    EXPECT_NE(Print(KvSamplePrintOptions::create(), store).find("Thread 0x"), std::string::npos);
  }
}

TEST(KvSamplePrinterMicrokestroms, PowerSourceInStacksPutsEachStackUnderItsSource) {
  // One thread: two interrupts on AC, one on battery, one of no known source.
  MicrokestromStream stream;
  stream.streamInfo().loadInfos();
  stream.sample(kEditorPid, kKvMicrokestromInterrupt, 1, KvPowerSource::kAC);
  stream.sample(kEditorPid, kKvMicrokestromInterrupt, 2, KvPowerSource::kBattery);
  stream.sample(kEditorPid, kKvMicrokestromInterrupt, 3, KvPowerSource::kAC);
  stream.sample(kEditorPid, kKvMicrokestromInterrupt, 4, KvPowerSource::kUnknown);
  auto store = StoreOf(stream.bytes());
  store->setTargetProcessId(kEditorPid);
  for (bool heavy : {true, false}) {
    SCOPED_TRACE(heavy ? "heavy" : "timeline");
    auto options = KvSamplePrintOptions::create();
    options->setPrintHeavyStacks(heavy);
    options->setPrintSpinSignatureStack(true);
    options->setIncludeUserIdleAndBatteryStateInStacks(true);
    std::string text = Print(options, store);
    EXPECT_EQ(text.find("battery state in stacks has no effect"), std::string::npos) << text;
    std::size_t ac = text.find("<On AC>");
    std::size_t battery = text.find("<On Battery>");
    ASSERT_NE(ac, std::string::npos) << text;
    ASSERT_NE(battery, std::string::npos) << text;
    // The stack goes on below its label, one level in.
    std::string afterAc = text.substr(ac, text.find('\n', text.find('\n', ac) + 1) - ac);
    // The nested finds end afterAc at the second newline, so it holds the label line and the one
    // below it. The frame must therefore follow its label directly.
    EXPECT_NE(afterAc.find("(editor + 256) [0x400100]"), std::string::npos) << text;
    if (heavy) {
      // Samples 1 and 3 are on AC and merge into a count of 2; sample 2 alone is on battery.
      EXPECT_NE(text.find("2  <On AC>"), std::string::npos) << text;
      EXPECT_NE(text.find("1  <On Battery>"), std::string::npos) << text;
      EXPECT_LT(ac, battery) << "heaviest first";
    }
    // The sample of no known source has no label; the signature has no label either.
    std::size_t signature = text.find("Spin signature stack:\n");
    ASSERT_NE(signature, std::string::npos);
    std::string stack = text.substr(signature, text.find("\n\n", signature) - signature);
    EXPECT_EQ(stack.find("<On"), std::string::npos) << stack;
    EXPECT_NE(stack.find("[0x400100]"), std::string::npos) << stack;
  }
}

}  // namespace

namespace {

TEST(KvSamplePrinterMicrokestroms, SpinSignatureStackIsTheTargetsHeaviestPathBeforeItsTree) {
  auto store = StoreOf(TwoProcessStream().bytes());
  store->setTargetProcessId(kEditorPid);
  auto options = KvSamplePrintOptions::create();
  options->setPrintHeavyStacks(true);
  EXPECT_EQ(Print(options, store).find("Spin signature stack:"), std::string::npos);
  options->setPrintSpinSignatureStack(true);
  std::string text = Print(options, store);
  std::size_t at = text.find("Spin signature stack:\n");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find("Spin signature stack:", at + 1), std::string::npos) << "only the target has one";
  // main, work, then the leaf the three interrupts share (not the wake's), then the kernel.
  std::string stack = text.substr(at, text.find("\n\n", at) - at);
  // 256 is 0x100 and 768 is 0x300, so both offsets count from an image start of 0x400000.
  EXPECT_NE(stack.find("(editor + 256) [0x400100]"), std::string::npos) << stack;
  EXPECT_NE(stack.find("(editor + 768) [0x400300]"), std::string::npos) << stack;
  EXPECT_EQ(stack.find("[0x400380]"), std::string::npos) << stack;
  EXPECT_NE(stack.find("*3  ??? (kernel + 64)"), std::string::npos) << stack;
  EXPECT_LT(at, text.find("Thread 0x65"));
}

}  // namespace

/*
 * Checks that a stored recording can be turned back into a process event. TwoProcessStore parses
 * two processes, "tool" (100) and "daemon" (200), and each test then sets a target and other facts
 * on that store before creating the event, which takes them over at creation. The event keeps
 * working on the same store when a hint moves the target or a report is printed.
 */
#include "core/HvReparsedProcess.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "tests/support/SavedDataTestSupport.h"

namespace {

using savedatatest::Kestrom;
using savedatatest::kSecond;
using savedatatest::LogCapture;

// Both captures are joined in one buffer and parsed in a single call, in time order.
// Postprocessing follows once everything has been added.
std::shared_ptr<KvSampleStore> TwoProcessStore() {
  std::shared_ptr<KvSampleStore> store = KvSampleStore::createForFileParsing();
  std::vector<std::uint8_t> bytes = Kestrom(1 * kSecond, 100, "tool");
  std::vector<std::uint8_t> other = Kestrom(2 * kSecond, 200, "daemon");
  bytes.insert(bytes.end(), other.begin(), other.end());
  EXPECT_TRUE(store->addTelvarKestroms(bytes, true).ok());
  store->postprocess();
  return store;
}

TEST(HvReparsedProcess, TakesTargetAndEventFromTheStore) {
  LogCapture log;
  // A null store gives a null event rather than an exception.
  EXPECT_EQ(HvReparsedProcess::createWithSampleStore(nullptr), nullptr);

  std::shared_ptr<KvSampleStore> store = TwoProcessStore();
  store->setTargetProcessId(100);
  store->setTargetThreadId(100);
  // Start and end get different values, so mixing them up would fail the checks below.
  store->setTargetHIDEventMachAbs(11);
  store->setTargetHIDEventEndMachAbs(22);
  store->setEvent("Unit event");
  store->setEventNote("a note");
  store->setSignature("sig");
  store->setExtraDuration(1.5);
  store->setDurationNote("long");
  store->setStepsNote("steps");
  store->setCustomOutput("custom");
  // The range has a start but a null end, and has to pass through as it is.
  std::shared_ptr<KvTimeRange> range = KvTimeRange::timeRangeStart(
      KvTimestamp::timestampWithMachAbsTime(kSecond, 0, 0, KvMachTimebase{1, 1}), nullptr);
  store->setEventTimeRange(range);

  std::shared_ptr<HvReparsedProcess> event = HvReparsedProcess::createWithSampleStore(store);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->targetProcessId(), 100);
  EXPECT_EQ(event->targetThreadId(), 100u);
  EXPECT_EQ(event->targetHIDEventMachAbs(), 11u);
  EXPECT_EQ(event->targetHIDEventEndMachAbs(), 22u);
  EXPECT_EQ(event->event(), "Unit event");
  EXPECT_EQ(event->eventNote(), "a note");
  EXPECT_EQ(event->signature(), "sig");
  EXPECT_EQ(event->extraDuration(), 1.5);
  EXPECT_EQ(event->durationNote(), "long");
  EXPECT_EQ(event->stepsNote(), "steps");
  EXPECT_EQ(event->customOutput(), "custom");
  // Compares pointers: the event must hold the very range object of the store, not an equal one.
  // The store check below works the same way.
  EXPECT_EQ(event->eventTimeRange(), range);
  EXPECT_EQ(event->sampleStore(), store);
}

TEST(HvReparsedProcess, TargetHintChoosesAnotherProcessOfTheStore) {
  LogCapture log;
  std::shared_ptr<KvSampleStore> store = TwoProcessStore();
  store->setTargetProcessId(100);
  std::shared_ptr<HvReparsedProcess> event = HvReparsedProcess::createWithSampleStore(store);
  ASSERT_NE(event, nullptr);

  // A number is matched against pids and a word against names. Going to 200 first makes the later
  // return to 100 a real change.
  EXPECT_TRUE(event->setTargetProcessWithHint(std::string("200")));
  EXPECT_EQ(event->targetProcessId(), 200);
  EXPECT_TRUE(event->setTargetProcessWithHint(std::string("tool")));
  EXPECT_EQ(event->targetProcessId(), 100);
  // A hint that matches nothing returns false, and event and store must still agree on the target.
  EXPECT_FALSE(event->setTargetProcessWithHint(std::string("nothing-like-it")));
  EXPECT_EQ(event->targetProcessId(), store->targetProcessId());
}

TEST(HvReparsedProcess, SavesTheStoresReportAndNothingWithoutAStream) {
  LogCapture log;
  std::shared_ptr<KvSampleStore> store = TwoProcessStore();
  // Here -1 means no target, so the report must name both processes.
  store->setTargetProcessId(-1);
  store->setEvent("Unit event");
  std::shared_ptr<HvReparsedProcess> event = HvReparsedProcess::createWithSampleStore(store);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->targetProcessId(), -1);

  // The log is compared before and after, as a null stream has to fail without a message.
  std::string before = log.text();
  EXPECT_FALSE(event->saveReportToStream(nullptr));
  EXPECT_EQ(log.text(), before);

  char* buffer = nullptr;
  std::size_t size = 0;
  FILE* stream = open_memstream(&buffer, &size);
  ASSERT_TRUE(event->saveReportToStream(stream)) << log.text();
  // open_memstream sets buffer and size reliably only after a flush or close, and the caller has
  // to free the buffer.
  std::fclose(stream);
  std::string report(buffer, size);
  std::free(buffer);
  EXPECT_NE(report.find("Unit event"), std::string::npos) << report;
  EXPECT_NE(report.find("tool"), std::string::npos) << report;
  EXPECT_NE(report.find("daemon"), std::string::npos) << report;
  EXPECT_EQ(store->targetProcessId(), -1);  // a store without a target keeps none

  int calls = 0;
  event->performSamplePrinterWork([&](const std::shared_ptr<KvSamplePrinter>& printer) {
    ++calls;
    EXPECT_NE(printer, nullptr);
  });
  // Read straight after the call, so the work must have run exactly once by then.
  EXPECT_EQ(calls, 1);
}

}  // namespace

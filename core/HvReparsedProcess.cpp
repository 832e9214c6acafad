/*
 * Builds a process event from a filled sample store instead of from live sampling. The constructor
 * copies the store's target and event facts into the event once. Later setTargetProcessWithHint()
 * refreshes the process id alone, while saving and printing work from that same store.
 */
#include "core/HvReparsedProcess.h"

#include <cstdio>

HvReparsedProcess::HvReparsedProcess(std::shared_ptr<KvSampleStore> sampleStore)
    : sampleStore_(std::move(sampleStore)) {
  // Read through the member, because the constructor parameter is empty after the move.
  const KvSampleStore& store = *sampleStore_;
  char label[64];
  // 37 characters of prefix, at most 11 for a 32-bit pid and the terminator make 49, within the
  // 64.
  std::snprintf(label, sizeof label, "com.quennet.halvork.reparsed_process_%d", store.targetProcessId());
  processingQueue_ = dispatch::Queue::createSerial(label, dispatch::Qos::kDefault);

  targetProcessId_ = store.targetProcessId();
  setTargetThreadId(store.targetThreadId());
  setTargetHIDEventMachAbs(store.targetHIDEventMachAbs());
  setTargetHIDEventEndMachAbs(store.targetHIDEventEndMachAbs());
  setEvent(store.event());
  setEventNote(store.eventNote());
  setEventTimeRange(store.eventTimeRange());
  setSignature(store.signature());
  setExtraDuration(store.extraDuration());
  setDurationNote(store.durationNote());
  setStepsNote(store.stepsNote());
  setCustomOutput(store.customOutput());
  isLiveSampling_ = false;
}

HvReparsedProcess::~HvReparsedProcess() = default;

std::shared_ptr<HvReparsedProcess> HvReparsedProcess::createWithSampleStore(
    std::shared_ptr<KvSampleStore> sampleStore) {
  if (!sampleStore) return nullptr;
  return std::shared_ptr<HvReparsedProcess>(new HvReparsedProcess(std::move(sampleStore)));
}

bool HvReparsedProcess::setTargetProcessWithHint(const std::optional<std::string>& hint) {
  // The id is read back even when the hint is refused, so the event and the store agree on the
  // target.
  bool accepted = sampleStore_->setTargetProcessWithHint(hint);
  // The other target facts come back from the store on the report road,
  // after post-processing.
  targetProcessId_ = sampleStore_->targetProcessId();
  return accepted;
}

bool HvReparsedProcess::_saveReportToStream(FILE* stream) {
  if (stream == nullptr) return false;
  return HvProcessEvent::_saveReportToStream(stream, sampleStore_);
}

void HvReparsedProcess::_performSamplePrinterWork(const HvSamplePrinterWork& work) {
  std::shared_ptr<KvSamplePrinter> printer = _samplePrinterForSampleStore(sampleStore_);
  if (work) work(printer);
}

// The process event of a report regenerated from data already read into a
// sample store: a binary-format report, a telvar kestrom file, a trace file or
// the boot profile. It takes its target and event description from the store,
// may pick another target in the store by a hint, and never samples.
//
// Created and used on one thread (the command line's main thread); the store
// belongs to this event alone and is held until the event goes away.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/HvProcessEvent.h"
#include "platform/calyxon/KvSampleStore.h"

class HvReparsedProcess : public HvProcessEvent {
 public:
  // None without a store.
  static std::shared_ptr<HvReparsedProcess> createWithSampleStore(std::shared_ptr<KvSampleStore> sampleStore);
  ~HvReparsedProcess() override;

  // Hands the hint (a pid or a process name; none for no target) to the
  // store; targetProcessId follows whatever target the store then holds.
  // False when nothing in the store matches.
  bool setTargetProcessWithHint(const std::optional<std::string>& hint);

  const std::shared_ptr<KvSampleStore>& sampleStore() const { return sampleStore_; }

 protected:
  using HvProcessEvent::_saveReportToStream;
  // Without a stream nothing is written and false is answered.
  bool _saveReportToStream(FILE* stream) override;
  void _performSamplePrinterWork(const HvSamplePrinterWork& work) override;

 private:
  explicit HvReparsedProcess(std::shared_ptr<KvSampleStore> sampleStore);

  std::shared_ptr<KvSampleStore> sampleStore_;
};

/*
 * Turns a sample store into a written report in steps: the current filter becomes a range, a
 * report model is built for that range, the model is symbolicated if the body is shown, and it is
 * then written as JSON or text. The two filter setters share the state that picks the range, and
 * each clears what the other set, so the last call wins. The setters only store values; the work
 * happens in printToStream.
 */
#include "platform/calyxon/KvSamplePrinter.h"

#include "platform/calyxon/KvReportModel.h"
#include "platform/calyxon/KvReportText.h"

KvSamplePrinter::KvSamplePrinter(std::shared_ptr<KvSampleStore> store)
    : store_(std::move(store)), options_(KvSamplePrintOptions::create()) {}

std::shared_ptr<KvSamplePrinter> KvSamplePrinter::createWithSampleStore(
    std::shared_ptr<KvSampleStore> store) {
  if (!store) return nullptr;
  return std::shared_ptr<KvSamplePrinter>(new KvSamplePrinter(std::move(store)));
}

void KvSamplePrinter::setOptions(std::shared_ptr<KvSamplePrintOptions> options) {
  if (options) options_ = std::move(options);
}

void KvSamplePrinter::filterToDisplayTimeIndexStart(std::uint64_t start, std::uint64_t end) {
  displayStart_ = start;
  displayEnd_ = end;
  useTimeFilter_ = false;
  startTime_.reset();
  endTime_.reset();
}

void KvSamplePrinter::filterToTimestampRangeStart(std::shared_ptr<KvTimestamp> start,
                                                  std::shared_ptr<KvTimestamp> end) {
  startTime_ = std::move(start);
  endTime_ = std::move(end);
  // With both ends null the flag is false and the indexes are 0, so such a call removes whatever
  // filter was set.
  useTimeFilter_ = startTime_ || endTime_;
  displayStart_ = 0;
  displayEnd_ = 0;
}

void KvSamplePrinter::printToStream(std::FILE* stream) {
  if (!stream) return;
  const KvSamplePrintOptions& options = *options_;
  KvReportRange range = KvReportRangeForStore(*store_, displayStart_, displayEnd_, startTime_, endTime_,
                                              useTimeFilter_, options.forceOneBasedTimeIndexes());
  KvReport report = KvReportBuild(*store_, options, range);
  if (options.displayBody()) KvReportSymbolicate(report, *store_, options.verbose());
  KvReportExtras extras{headerNote_, incidentUUID_, shareWithAppDevs_, binaryFormat_};
  if (options.printJson()) {
    KvReportWriteJson(stream, report, *store_, options, extras);
  } else {
    KvReportWriteText(stream, report, *store_, options, extras);
  }
}

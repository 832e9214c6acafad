// Prints a sample store as a text report (or as JSON when the options ask
// for it): a header, one section per process with its call trees and binary
// images, and a footer. Symbolication happens in printToStream, with the
// store's options and the print options as they stand at that moment, so a
// caller may change either up to the print.
//
// The printer shares the store and the options (std::shared_ptr); it reads the
// store under the store's lock and keeps nothing of one print for the next.
// Used from one thread at a time. See KvReportText.h for the layout.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/calyxon/KvSamplePrintOptions.h"
#include "platform/calyxon/KvSampleStore.h"
#include "platform/calyxon/KvTimestamp.h"
#include "platform/calyxon/KvUuid.h"

class KvSamplePrinter {
 public:
  // Null without a store.
  static std::shared_ptr<KvSamplePrinter> createWithSampleStore(std::shared_ptr<KvSampleStore> store);

  const std::shared_ptr<KvSampleStore>& sampleStore() const { return store_; }
  // A new printer has default options; setOptions shares the caller's object
  // (later changes to it show in the next print). A null object is ignored.
  const std::shared_ptr<KvSamplePrintOptions>& options() const { return options_; }
  void setOptions(std::shared_ptr<KvSamplePrintOptions> options);

  // Lines printed after the header fields; none prints nothing.
  void setHeaderNote(std::optional<std::string> note) { headerNote_ = std::move(note); }
  const std::optional<std::string>& headerNote() const { return headerNote_; }
  void setShareWithAppDevs(bool share) { shareWithAppDevs_ = share; }
  bool shareWithAppDevs() const { return shareWithAppDevs_; }
  const std::optional<KvUuid>& incidentUUID() const { return incidentUUID_; }
  void setIncidentUUID(std::optional<KvUuid> uuid) { incidentUUID_ = std::move(uuid); }
  // A block of the binary format (KvBinaryFormat::Encode) for a JSON print to
  // carry inside the document: JSON allows nothing after its closing brace,
  // where a text report has the block appended. A text print ignores it;
  // empty carries none.
  void setBinaryFormat(std::vector<std::uint8_t> block) { binaryFormat_ = std::move(block); }
  const std::vector<std::uint8_t>& binaryFormat() const { return binaryFormat_; }

  // Limits the report to the samples with these display indexes (1-based,
  // inclusive; 0 leaves that side open). Replaces a time filter.
  void filterToDisplayTimeIndexStart(std::uint64_t start, std::uint64_t end);
  // Limits the report to the samples from start to end (either may be none).
  // Replaces an index filter.
  void filterToTimestampRangeStart(std::shared_ptr<KvTimestamp> start, std::shared_ptr<KvTimestamp> end);

  // Writes the whole report at the stream's current position. Stream errors
  // are not looked at (the caller judges the file); a range that holds no
  // sample still gives the header, empty process list and footer.
  void printToStream(std::FILE* stream);

 private:
  explicit KvSamplePrinter(std::shared_ptr<KvSampleStore> store);

  std::shared_ptr<KvSampleStore> store_;
  std::shared_ptr<KvSamplePrintOptions> options_;
  std::optional<std::string> headerNote_;
  std::optional<KvUuid> incidentUUID_;
  std::vector<std::uint8_t> binaryFormat_;
  bool shareWithAppDevs_ = false;
  std::uint64_t displayStart_ = 0;
  std::uint64_t displayEnd_ = 0;
  bool useTimeFilter_ = false;
  std::shared_ptr<KvTimestamp> startTime_;
  std::shared_ptr<KvTimestamp> endTime_;
};

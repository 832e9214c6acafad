// Re-reads a text report that halvork wrote and writes it again: heavy from
// any report, timeline only from a timeline report, limited to a range of
// sample indexes (timeline reports only) and to frames above a sample count,
// optionally symbolicated. Most lines are copied as they are; call trees are
// re-printed line by line (stream mode) or, when a timeline report is printed
// heavy, merged per tree and printed heaviest first (tree mode).
//
// The command line makes one, sets its properties and parses one file on its
// main thread. All parse state lives in the call; the properties are atomic
// but no other thread is expected to touch the object.
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class HvTextualReportParser {
 public:
  HvTextualReportParser() = default;
  HvTextualReportParser(const HvTextualReportParser&) = delete;
  HvTextualReportParser& operator=(const HvTextualReportParser&) = delete;

  static std::shared_ptr<HvTextualReportParser> create() { return std::make_shared<HvTextualReportParser>(); }

  // Whether the first line of the file that begins "Report Version:" carries
  // a number other than 0. NO, with the reason logged, when the file cannot
  // be opened.
  static bool isHalvorkFile(const char* path);

  // Parses the report at path and writes it again to stream (the caller's,
  // left open). NO after logging why ("Parsing halvork text: ..."): the file
  // cannot be opened, read or rewound, holds no report version or one below
  // 20, is asked for a timeline or an index range that a heavy report cannot
  // give, breaks the grammar of a call tree, has a line longer than 64 MiB,
  // or the stream could not take the output. What was written before a
  // failure stays in the stream.
  bool parseHalvorkFileAndReportToStream(const char* path, FILE* stream);

  bool isHeavy() const { return isHeavy_; }
  void setIsHeavy(bool value) { isHeavy_ = value; }
  int startIndex() const { return startIndex_; }
  void setStartIndex(int value) { startIndex_ = value; }
  int endIndex() const { return endIndex_; }
  void setEndIndex(int value) { endIndex_ = value; }
  int omitFramesBelowSampleCount() const { return omitFramesBelowSampleCount_; }
  void setOmitFramesBelowSampleCount(int value) { omitFramesBelowSampleCount_ = value; }
  bool symbolicate() const { return symbolicate_; }
  void setSymbolicate(bool value) { symbolicate_ = value; }
  bool useVexonForUUIDForEverything() const { return useVexonForUUIDForEverything_; }
  void setUseVexonForUUIDForEverything(bool value) { useVexonForUUIDForEverything_ = value; }
  std::optional<std::vector<std::string>> findVexonsForIDs() const;
  void setFindVexonsForIDs(std::optional<std::vector<std::string>> ids);

 private:
  std::atomic<bool> isHeavy_{false};
  std::atomic<int> startIndex_{0};
  std::atomic<int> endIndex_{0};
  std::atomic<int> omitFramesBelowSampleCount_{0};
  std::atomic<bool> symbolicate_{false};
  std::atomic<bool> useVexonForUUIDForEverything_{false};
  mutable std::mutex idsMutex_;
  std::optional<std::vector<std::string>> findVexonsForIDs_;
};

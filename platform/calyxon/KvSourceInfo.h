// Where in the source an instruction's code came from, one per symbol of an
// instruction. A plain value.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

class KvSourceInfo {
 public:
  KvSourceInfo(std::string fileName, std::uint32_t lineNum, std::uint32_t columnNum)
      : fileName_(std::move(fileName)), lineNum_(lineNum), columnNum_(columnNum) {}

  // The source file as the debug information names it (absolute when the
  // compilation directory is known).
  const std::string& fileName() const { return fileName_; }
  // 0 when unknown.
  std::uint32_t lineNum() const { return lineNum_; }
  // 0 when unknown.
  std::uint32_t columnNum() const { return columnNum_; }

  friend bool operator==(const KvSourceInfo&, const KvSourceInfo&) = default;

 private:
  std::string fileName_;
  std::uint32_t lineNum_ = 0;
  std::uint32_t columnNum_ = 0;
};

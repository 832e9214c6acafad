// One instruction of a binary, named by its offset into a segment (or into the
// binary), with the functions it belongs to once its binary has been
// symbolicated: the outermost function first, then each function inlined into
// it, innermost last.
//
// Made only by KvBinary and KvSegment, once per offset: asking again gives the
// same object, so symbols found in one pass are seen by every later reader.
// Owned by its binary (and so alive for the whole process); safe to read from
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/calyxon/KvSourceInfo.h"
#include "platform/calyxon/KvSymbol.h"

class KvBinary;

class KvInstruction {
 public:
  KvInstruction(const KvInstruction&) = delete;
  KvInstruction& operator=(const KvInstruction&) = delete;

  // The offset this instruction was asked for, in the coordinates of the
  // segment it was made from, or of the binary when made from the binary.
  std::uint64_t offsetIntoSegment() const { return offsetIntoSegment_; }
  // The same instruction as an offset from the binary's lowest mapped address.
  std::uint64_t offsetIntoBinary() const { return offsetIntoBinary_; }
  // The segment it was made from; empty when made from the binary.
  const std::string& segmentName() const { return segmentName_; }

  // 0 until symbolicated, and when no symbol covers the instruction.
  std::size_t numSymbols() const;
  // Whether any of its symbols has a source position.
  bool hasSourceInfo() const;
  // Whether a symbolication pass has looked at it (whatever it found).
  bool isSymbolicated() const;

  // Calls body for each symbol, outermost first, with its source position or
  // nullptr when there is none. The body may call back into this object.
  void enumerateSymbols(const std::function<void(const KvSymbol&, const KvSourceInfo*)>& body) const;

 private:
  friend class KvBinary;
  struct Entry {
    KvSymbol symbol;
    std::optional<KvSourceInfo> source;
  };
  KvInstruction(std::string segmentName, std::uint64_t offsetIntoSegment, std::uint64_t offsetIntoBinary)
      : segmentName_(std::move(segmentName)),
        offsetIntoSegment_(offsetIntoSegment),
        offsetIntoBinary_(offsetIntoBinary) {}
  void setSymbols(std::vector<Entry> entries, bool withVexons);
  bool symbolicatedWithVexons() const;

  const std::string segmentName_;
  const std::uint64_t offsetIntoSegment_;
  const std::uint64_t offsetIntoBinary_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  bool symbolicated_ = false;
  bool withVexons_ = false;  // a later pass with debug-symbol bundles may add more
};

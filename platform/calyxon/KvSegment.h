// A named part of a binary: on ELF, an allocated section such as ".text".
// Offsets into a segment count from the section's start as it is mapped.
//
// Made only by KvBinary::segmentWithName, once per name; it lives as long as
// its binary (binaries are never freed within a process), so the back pointer
// stays valid.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class KvBinary;
class KvInstruction;

class KvSegment {
 public:
  KvSegment(const KvSegment&) = delete;
  KvSegment& operator=(const KvSegment&) = delete;

  const std::string& name() const { return name_; }
  // Where the segment starts, as an offset from the binary's lowest mapped
  // address, and how many bytes it spans.
  std::uint64_t offsetIntoBinary() const { return offsetIntoBinary_; }
  std::uint64_t size() const { return size_; }

  // The instruction at this offset into the segment, made on first request
  // and the same object afterwards. Never null; an offset beyond the segment
  // still gives an instruction, which symbolication leaves without symbols.
  std::shared_ptr<KvInstruction> instructionAtOffsetIntoSegment(std::uint64_t offset);

 private:
  friend class KvBinary;
  KvSegment(KvBinary* binary, std::string name, std::uint64_t offsetIntoBinary, std::uint64_t size)
      : binary_(binary), name_(std::move(name)), offsetIntoBinary_(offsetIntoBinary), size_(size) {}

  KvBinary* const binary_;
  const std::string name_;
  const std::uint64_t offsetIntoBinary_;
  const std::uint64_t size_;
};

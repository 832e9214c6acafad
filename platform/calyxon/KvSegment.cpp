/*
 * Forwards instruction requests to the owning binary, with the segment itself.
 */
#include "platform/calyxon/KvSegment.h"

#include "platform/calyxon/KvBinary.h"

std::shared_ptr<KvInstruction> KvSegment::instructionAtOffsetIntoSegment(std::uint64_t offset) {
  return binary_->instructionInSegment(*this, offset);
}

/*
 * Moves a descriptor out of its entry by a lookup that never inserts the key.
 */
#include "platform/zelq/Value.h"

namespace zelq {

ScopedFd Dictionary::takeSendRight(const std::string& key) {
  auto it = values_.find(key);
  if (it == values_.end()) return ScopedFd();
  SendRight* right = std::get_if<SendRight>(&it->second);
  return right ? right->take() : ScopedFd();
}

}  // namespace zelq

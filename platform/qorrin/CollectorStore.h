// (placeholder: the full header replaces this)
#pragma once

#include <cstdint>
#include <memory>

#include "platform/calyxon/KvMicrokestromRecord.h"

namespace qorrin {
struct TaskImages {
  std::shared_ptr<const KvMicrokestromLoadInfos> infos;
  std::uint64_t version = 0;
};
}  // namespace qorrin

// What the collector records and keeps, read from a root-owned file so that
// no one but root can make it sample more, keep more or write more. Every
// value is clamped to a range that keeps the machine usable, whatever the
// file says.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/qorrin/CollectorEvents.h"
#include "platform/qorrin/CollectorStore.h"
#include "platform/qorrin/QorrinClient.h"

namespace qorrin {

struct CollectorSettings {
  EventSettings events;  // from CollectorEvents.h
  StoreBounds store;     // from CollectorStore.h
  std::size_t maxDeliveries = 4;
  std::string storeDirectory = "/var/db/qorrin";
  std::string socketPath = kCollectorSocketPath;  // QorrinClient.h
};

CollectorSettings DefaultCollectorSettings();

// Applies "key = value" lines ("#" starts a comment) to settings. Unknown
// keys and values that are not unsigned decimal numbers are logged and
// ignored; every value is clamped to its key's range.
void ApplyCollectorSettings(std::string_view text, CollectorSettings& settings);

// Reads "key = value" lines from path when it is a root-owned regular file
// not writable by group or others (else the defaults, with a logged reason);
// unknown keys and bad values are logged and ignored; every value is clamped
// to a sane range.
CollectorSettings LoadCollectorSettings(const std::string& path = "/etc/quennet/qorrin.conf");

}  // namespace qorrin

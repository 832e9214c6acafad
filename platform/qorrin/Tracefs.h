// Where the kernel's tracing file system is, and what its event files say.
//
// The collector needs tracepoint ids and field layouts, which only tracefs
// tells. When no tracefs is mounted, it is mounted in the collector's own
// mount namespace, never in the host's: the host's /sys/kernel/tracing is
// left as its owner set it up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sys/StatusOr.h"

namespace qorrin {

// Where tracefs is mounted ("/sys/kernel/tracing", or "/sys/kernel/debug/tracing"
// when only debugfs shows it): the directory holding "events". When neither
// has events, moves the calling process into a mount namespace of its own
// (unshare(CLONE_NEWNS): only the calling thread moves, so it must run
// before any thread starts), makes every mount a slave of the host's (mounts
// the host makes later, which unwinding reads images through, still show)
// and mounts tracefs at /sys/kernel/tracing there. Fails when the namespace
// or the mount is refused.
StatusOr<std::string> EnsureTracefs();

// The mounted tracing root, without mounting anything; fails when none is.
StatusOr<std::string> FindTracefs();

// The id perf_event_open takes for the tracepoint "category/name", read
// from events/category/name/id under tracingRoot.
StatusOr<std::uint64_t> TracepointId(const std::string& tracingRoot, std::string_view event);

// Where a field lies in a tracepoint's raw record.
struct TraceField {
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};

// The field of that name in the text of a tracepoint's format file (lines
// "field:TYPE NAME;\toffset:N;\tsize:M;..."); nothing when it has none.
std::optional<TraceField> ParseTraceField(std::string_view format, std::string_view name);

// The field read from events/category/name/format under tracingRoot.
StatusOr<TraceField> TracepointField(const std::string& tracingRoot, std::string_view event,
                                     std::string_view name);

}  // namespace qorrin

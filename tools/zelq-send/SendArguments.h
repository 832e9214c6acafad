// The command line of zelq-send: typed values as KEY=TYPE:VALUE, and the
// stable printout of a reply.
#pragma once

#include <string>
#include <string_view>

#include "platform/sys/Status.h"
#include "platform/zelq/Value.h"

namespace zelqsend {

// Adds one KEY=TYPE:VALUE argument to message. Types: int64, uint64, double,
// bool (true/false/1/0), string, data (an even number of hex digits), and
// fd-pipe, whose send right is the read end of a new pipe (VALUE, when not
// empty, is written into it first). Fails with EINVAL naming the argument.
Status AddArgument(std::string_view argument, zelq::Dictionary& message);

// One "KEY=TYPE:VALUE" line per key in key order, the form AddArgument
// reads (send rights print as "KEY=fd-pipe:" with nothing after).
std::string FormatDictionary(const zelq::Dictionary& dictionary);

}  // namespace zelqsend

// Named keep-alive transactions held while work must finish.
#pragma once

#include <memory>

#include "core/Log.h"
#include "platform/zelq/Transaction.h"

// A transaction named from a format (at most 511 characters; longer names are
// cut). The caller owns it; releasing it ends the keep-alive.
std::unique_ptr<zelq::Transaction> CreateTransaction(const char* format, ...) HV_PRINTF(1, 2);

/*
 * Formats the name in a local buffer, then hands it to the new transaction.
 */
#include "core/Transaction.h"

#include <cstdarg>

std::unique_ptr<zelq::Transaction> CreateTransaction(const char* format, ...) {
  char name[512];
  va_list args;
  va_start(args, format);
  ClampedVsnprintf(name, sizeof name, format, args);
  va_end(args);
  return std::make_unique<zelq::Transaction>(name);
}

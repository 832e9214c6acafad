/*
 * Compiles an expression once, then answers yes or no for each name; REG_NOSUB fits, as no match
 * positions are asked for.
 */
#include "tools/memgaze/Pattern.h"

#include <cerrno>

namespace memgaze {

void Pattern::Free::operator()(regex_t* compiled) const {
  ::regfree(compiled);
  delete compiled;
}

StatusOr<Pattern> Pattern::create(const std::string& expression) {
  // Held by a plain unique_ptr until regcomp succeeds, because regfree is only for an expression
  // that did compile.
  auto compiled = std::make_unique<regex_t>();
  int error = ::regcomp(compiled.get(), expression.c_str(), REG_EXTENDED | REG_NOSUB);
  if (error != 0) {
    char reason[256];
    ::regerror(error, compiled.get(), reason, sizeof reason);
    return Status::Error("regcomp", "\"" + expression + "\" (" + reason + ")", EINVAL);
  }
  return Pattern(expression, std::unique_ptr<regex_t, Free>(compiled.release()));
}

bool Pattern::matches(const std::string& name) const {
  return ::regexec(compiled_.get(), name.c_str(), 0, nullptr, 0) == 0;
}

}  // namespace memgaze

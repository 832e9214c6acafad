// The regular expression memgaze selects names with: POSIX extended syntax
// (as grep -E), matched anywhere in a name unless anchored, in the C locale
// whatever the environment says. Move-only; owns the compiled expression.
#pragma once

#include <regex.h>

#include <memory>
#include <string>

#include "platform/sys/StatusOr.h"

namespace memgaze {

class Pattern {
 public:
  // Fails with EINVAL when the expression does not compile; the subject
  // then holds the expression and the compiler's reason.
  static StatusOr<Pattern> create(const std::string& expression);

  bool matches(const std::string& name) const;
  const std::string& expression() const { return expression_; }

 private:
  struct Free {
    void operator()(regex_t* compiled) const;
  };
  Pattern(std::string expression, std::unique_ptr<regex_t, Free> compiled)
      : expression_(std::move(expression)), compiled_(std::move(compiled)) {}
  std::string expression_;
  std::unique_ptr<regex_t, Free> compiled_;
};

}  // namespace memgaze

// The result of an expected failure inside the platform layers: which
// operation failed, on what, and errno. Printed as
// "ptrace(PTRACE_SEIZE) pid 4242: Operation not permitted".
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

class [[nodiscard]] Status {
 public:
  Status() = default;  // success
  static Status Ok() { return Status(); }
  static Status Error(std::string operation, std::string subject, int error) {
    return Status(std::move(operation), std::move(subject), error);
  }
  // The failure of a system call that just returned, from errno.
  static Status FromErrno(std::string operation, std::string subject = {}) {
    int error = errno;
    return Status(std::move(operation), std::move(subject), error);
  }

  bool ok() const { return error_ == 0; }
  explicit operator bool() const { return ok(); }
  int error() const { return error_; }
  const std::string& operation() const { return operation_; }
  const std::string& subject() const { return subject_; }
  std::string describe() const {
    if (ok()) return "ok";
    std::string text = operation_;
    if (!subject_.empty()) text += " " + subject_;
    text += ": ";
    text += std::strerror(error_);
    return text;
  }

 private:
  Status(std::string operation, std::string subject, int error)
      : operation_(std::move(operation)), subject_(std::move(subject)), error_(error == 0 ? EIO : error) {}
  std::string operation_;
  std::string subject_;
  int error_ = 0;
};

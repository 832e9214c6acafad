// "What did it give": a value, or the Status that says why there is none.
// Used where a fallible platform call produces something; plain Status is
// for calls that only succeed or fail.
#pragma once

#include <optional>
#include <utility>

#include "platform/sys/Check.h"
#include "platform/sys/Status.h"

template <typename T>
class [[nodiscard]] StatusOr {
 public:
  // A failure; a Status that says ok is a broken invariant.
  StatusOr(Status status) : status_(std::move(status)) {  // NOLINT: implicit by design
    HV_CHECK(!status_.ok(), "StatusOr made from an ok Status carries no value");
  }
  StatusOr(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Status& status() const { return status_; }

  // The value; asking a failure for it is a broken invariant.
  T& value() & {
    HV_CHECK(ok(), "value of a failed StatusOr: %s", status_.describe().c_str());
    return *value_;
  }
  const T& value() const& {
    HV_CHECK(ok(), "value of a failed StatusOr: %s", status_.describe().c_str());
    return *value_;
  }
  T&& value() && {
    HV_CHECK(ok(), "value of a failed StatusOr: %s", status_.describe().c_str());
    return std::move(*value_);
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  Status status_;
  std::optional<T> value_;
};

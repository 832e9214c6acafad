// The one owning handle type of the project: move-only, releases its
// resource on destruction, never converts to the raw handle implicitly.
// Close is called once per owned value that is not Invalid.
#pragma once

#include <unistd.h>

#include <utility>

template <typename T, auto Close, T Invalid>
class ScopedResource {
 public:
  ScopedResource() = default;
  explicit ScopedResource(T value) : value_(value) {}
  ~ScopedResource() { reset(); }
  ScopedResource(ScopedResource&& other) noexcept : value_(other.release()) {}
  ScopedResource& operator=(ScopedResource&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ScopedResource(const ScopedResource&) = delete;
  ScopedResource& operator=(const ScopedResource&) = delete;

  T get() const { return value_; }
  bool valid() const { return value_ != Invalid; }
  explicit operator bool() const { return valid(); }
  // Gives up ownership without releasing.
  [[nodiscard]] T release() { return std::exchange(value_, Invalid); }
  void reset(T value = Invalid) {
    T old = std::exchange(value_, value);
    if (old != Invalid) Close(old);
  }

 private:
  T value_ = Invalid;
};

namespace sys::internal {
inline void CloseFd(int fd) {
  (void)::close(fd);
}
}  // namespace sys::internal

using ScopedFd = ScopedResource<int, sys::internal::CloseFd, -1>;

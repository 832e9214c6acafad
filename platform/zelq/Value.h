// The values messages carry: a dictionary of typed values keyed by string.
// int64 and uint64 are distinct types, so a key written as one reads as
// absent when asked for as the other. A send right is a passed descriptor;
// the dictionary owns it and closing it deallocates the right.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/sys/ScopedFd.h"

namespace zelq {

using Data = std::vector<std::uint8_t>;

// A descriptor passed with a message: move-only, closed when dropped.
class SendRight {
 public:
  SendRight() = default;
  explicit SendRight(ScopedFd fd) : fd_(std::move(fd)) {}
  int get() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }
  ScopedFd take() { return std::move(fd_); }

 private:
  ScopedFd fd_;
};

// Alternative order is the wire tag order (Codec.cpp); append only.
using Value = std::variant<std::int64_t, std::uint64_t, double, bool, std::string, Data, SendRight>;

// Keyed, iterated in key order so encodings and printouts are stable.
// Typed getters answer none for a key that is absent or holds another type.
class Dictionary {
 public:
  void setInt64(const std::string& key, std::int64_t value) { values_[key] = value; }
  void setUint64(const std::string& key, std::uint64_t value) { values_[key] = value; }
  void setDouble(const std::string& key, double value) { values_[key] = value; }
  void setBool(const std::string& key, bool value) { values_[key] = value; }
  void setString(const std::string& key, std::string value) { values_[key] = std::move(value); }
  void setData(const std::string& key, Data value) { values_[key] = std::move(value); }
  void setSendRight(const std::string& key, ScopedFd fd) { values_[key] = SendRight(std::move(fd)); }
  void set(const std::string& key, Value value) { values_[key] = std::move(value); }

  std::optional<std::int64_t> int64(const std::string& key) const { return copyOf<std::int64_t>(key); }
  std::optional<std::uint64_t> uint64(const std::string& key) const { return copyOf<std::uint64_t>(key); }
  std::optional<double> getDouble(const std::string& key) const { return copyOf<double>(key); }
  std::optional<bool> getBool(const std::string& key) const { return copyOf<bool>(key); }
  const std::string* string(const std::string& key) const { return find<std::string>(key); }
  const Data* data(const std::string& key) const { return find<Data>(key); }
  // Moves the right out (the key stays, holding an invalid right); an
  // invalid descriptor when the key holds none.
  ScopedFd takeSendRight(const std::string& key);

  bool contains(const std::string& key) const { return values_.count(key) != 0; }
  std::size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  const std::map<std::string, Value>& entries() const { return values_; }

 private:
  template <typename T>
  const T* find(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : std::get_if<T>(&it->second);
  }
  template <typename T>
  std::optional<T> copyOf(const std::string& key) const {
    const T* value = find<T>(key);
    return value ? std::optional<T>(*value) : std::nullopt;
  }

  std::map<std::string, Value> values_;
};

}  // namespace zelq

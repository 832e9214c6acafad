// A map with a bound: inserting past it drops the entry used least recently.
// The collector keeps per-process and per-thread state of a whole machine for
// as long as it runs; every such table is one of these, so none can grow with
// the number of processes ever seen.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <unordered_map>
#include <utility>

namespace qorrin {

template <typename Key, typename Value, typename Hash = std::hash<Key>>
class LruMap {
 public:
  explicit LruMap(std::size_t bound) : bound_(bound == 0 ? 1 : bound) {}

  // The entry, marked as just used; null when absent.
  Value* find(const Key& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }
  // The entry for key, made with value when absent (dropping the least
  // recently used entry when the bound is reached).
  Value& insert(const Key& key, Value value) {
    if (Value* found = find(key)) {
      *found = std::move(value);
      return *found;
    }
    if (order_.size() >= bound_) {
      if (onDrop_) onDrop_(order_.back().first, order_.back().second);
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    order_.emplace_front(key, std::move(value));
    index_.emplace(key, order_.begin());
    return order_.front().second;
  }
  void erase(const Key& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return;
    order_.erase(it->second);
    index_.erase(it);
  }
  std::size_t size() const { return order_.size(); }
  // Called with each entry the bound pushes out, before it goes.
  void setOnDrop(std::function<void(const Key&, Value&)> onDrop) { onDrop_ = std::move(onDrop); }

 private:
  using Entry = std::pair<Key, Value>;
  std::size_t bound_;
  std::list<Entry> order_;
  std::unordered_map<Key, typename std::list<Entry>::iterator, Hash> index_;
  std::function<void(const Key&, Value&)> onDrop_;
};

}  // namespace qorrin

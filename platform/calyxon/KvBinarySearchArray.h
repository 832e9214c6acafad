// Binary search over an ordered array with a caller's comparator, for lists
// that are kept sorted by one key (images by start address, symbols by
// address).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Option bits of KvBinarySearchArray.
inline constexpr std::uint64_t kKvBinarySearchFirstEqual = 0x100;
inline constexpr std::uint64_t kKvBinarySearchLastEqual = 0x200;
inline constexpr std::uint64_t kKvBinarySearchInsertionIndex = 0x400;

// The answer when nothing fits (only without kKvBinarySearchInsertionIndex).
inline constexpr std::size_t kKvBinarySearchNotFound = static_cast<std::size_t>(-1);

// compareKeyTo(element) compares the searched key with one element: negative
// when the key sorts before it, 0 when equal, positive after it. The elements
// must be in ascending order of that key.
//
// With kKvBinarySearchInsertionIndex the answer is an index into [0, count]:
// with kKvBinarySearchLastEqual the index after the last equal element (the
// first element above the key), otherwise the first element not below the key
// (so 0x500 gives the first equal element, or where the key would go).
// Without it the answer is the index of an equal element (the first or last
// one when asked), or kKvBinarySearchNotFound.
template <typename T, typename Compare>
std::size_t KvBinarySearchArray(std::span<const T> elements, std::uint64_t options, Compare compareKeyTo) {
  const bool last = (options & kKvBinarySearchLastEqual) != 0;
  std::size_t low = 0;
  std::size_t high = elements.size();
  // First index whose element is not below the key (or, with last, above it).
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    const int order = compareKeyTo(elements[mid]);
    if (order > 0 || (last && order == 0)) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  if (options & kKvBinarySearchInsertionIndex) return low;
  if (last) {
    if (low > 0 && compareKeyTo(elements[low - 1]) == 0) return low - 1;
    return kKvBinarySearchNotFound;
  }
  if (low < elements.size() && compareKeyTo(elements[low]) == 0) return low;
  return kKvBinarySearchNotFound;
}

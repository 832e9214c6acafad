/*
 * Checks a binary search through the index it returns, in three modes picked by the options value:
 * 0x500 gives the first equal element or the insertion point, 0x600 the point after the last equal
 * element, and the smaller values a matching index or kKvBinarySearchNotFound. The key does not
 * pass through the search itself: a callback holds it, receives an element and reports how the key
 * compares with that element.
 */
#include "platform/calyxon/KvBinarySearchArray.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

TEST(KvBinarySearchArray, FindsTheFirstRecordNotBelowTheKeyAndTheEqualOnes) {
  const std::vector<std::uint64_t> starts = {0x1000, 0x2000, 0x2000, 0x2000, 0x5000};
  struct Case {
    std::uint64_t key;
    std::uint64_t options;
    std::size_t expected;
  } cases[] = {
      // 0x500: first equal, else where the key would go.
      {0x0500, 0x500, 0},
      {0x1000, 0x500, 0},
      {0x1001, 0x500, 1},
      {0x2000, 0x500, 1},
      {0x4fff, 0x500, 4},
      {0x5000, 0x500, 4},
      {0x9000, 0x500, 5},
      // Insertion after the last equal element.
      {0x2000, 0x600, 4},
      {0x0500, 0x600, 0},
      // Without an insertion index: an equal element or nothing.
      {0x2000, 0x100, 1},
      {0x2000, 0x200, 3},
      {0x5000, 0x000, 4},
      {0x1001, 0x100, kKvBinarySearchNotFound},
      {0x9000, 0x200, kKvBinarySearchNotFound},
  };
  for (const Case& c : cases) {
    // The sign describes the key relative to the element, so -1 means the key lies to the left;
    // reversed signs would steer the search away. For key 0x1001, start 0x1000 gives 1 and 0x2000
    // gives -1, hence index 1.
    auto compare = [&](std::uint64_t start) { return c.key < start ? -1 : c.key == start ? 0 : 1; };
    EXPECT_EQ(KvBinarySearchArray(std::span<const std::uint64_t>(starts), c.options, compare), c.expected)
        << std::hex << "key 0x" << c.key << " options 0x" << c.options;
  }
}

TEST(KvBinarySearchArray, EmptyArrayAndAbsentRecords) {
  const std::vector<const std::uint64_t*> none;
  // This answers "equal" for anything, so a comparison made on an empty array would show up as a
  // false match in the mode without an insertion index.
  auto never = [](const std::uint64_t*) { return 0; };
  EXPECT_EQ(KvBinarySearchArray(std::span<const std::uint64_t* const>(none), 0x500, never), 0u);
  EXPECT_EQ(KvBinarySearchArray(std::span<const std::uint64_t* const>(none), 0x100, never),
            kKvBinarySearchNotFound);

  // An absent record counts as start 0, as the image matcher does.
  const std::uint64_t a = 0x3000, b = 0x4000;
  const std::vector<const std::uint64_t*> records = {nullptr, &a, &b};
  auto compare = [](std::uint64_t key) {
    return [key](const std::uint64_t* record) {
      const std::uint64_t start = record ? *record : 0;
      return key < start ? -1 : key == start ? 0 : 1;
    };
  };
  EXPECT_EQ(KvBinarySearchArray(std::span<const std::uint64_t* const>(records), 0x500, compare(0)), 0u);
  // 0x3800 falls between 0x3000 at index 1 and 0x4000 at index 2, so it would be inserted at 2.
  EXPECT_EQ(KvBinarySearchArray(std::span<const std::uint64_t* const>(records), 0x500, compare(0x3800)), 2u);
}

}  // namespace

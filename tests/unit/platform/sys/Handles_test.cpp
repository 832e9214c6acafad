/*
 * Checks the ownership rules of ScopedResource and the two states of StatusOr. A recording close
 * function stands in for a real one, so the test sees which values were closed and in what order.
 * The death tests cover misuse that has to end the process.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/sys/ScopedResource.h"
#include "platform/sys/StatusOr.h"

namespace {

// The close function is a template argument and cannot capture, so it reaches the test's local
// vector through this pointer.
std::vector<int>* gClosed = nullptr;
void RecordClose(int value) {
  gClosed->push_back(value);
}
using Recorded = ScopedResource<int, RecordClose, 0>;

TEST(ScopedResource, ReleasesEachOwnedValueOnceAndNeverTheInvalidOne) {
  std::vector<int> closed;
  gClosed = &closed;
  {
    Recorded a(7);
    // The value 7 passes from a to b to c without being closed; only the reset to 9 closes it.
    Recorded b(std::move(a));
    EXPECT_FALSE(a.valid());
    Recorded c;
    c = std::move(b);
    c.reset(9);  // closes 7
    Recorded d(11);
    EXPECT_EQ(d.release(), 11);  // given up: never closed
    Recorded e;
    e = std::move(e);  // self-move keeps nothing twice
  }
  // 9 is closed when c leaves the scope. The empty handles add no 0, the invalid value.
  EXPECT_EQ(closed, (std::vector<int>{7, 9}));
  // The vector is about to go out of scope.
  gClosed = nullptr;
}

TEST(StatusOr, CarriesTheValueOrTheReason) {
  StatusOr<std::string> good(std::string("maps"));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, "maps");
  EXPECT_EQ(good->size(), 4u);

  StatusOr<std::string> bad(Status::Error("open", "/proc/1/maps", ENOENT));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().describe(), "open /proc/1/maps: No such file or directory");
}

TEST(StatusOrDeathTest, AskingAFailureForItsValueIsABrokenInvariant) {
  StatusOr<int> bad(Status::Error("read", "x", EIO));
  EXPECT_DEATH((void)bad.value(), "check failed \\(ok\\(\\)\\): value of a failed StatusOr: read x");
  EXPECT_DEATH(StatusOr<int>(Status::Ok()), "made from an ok Status");
}

}  // namespace

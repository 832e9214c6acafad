/*
 * Turns a percentage into a keep-or-drop answer. Percentages at either end are settled at once;
 * between them, the C library's generator is seeded if it has not been, and one draw, scaled to 0
 * to 100, is compared with the percentage. A draw function set for tests replaces only the source
 * of the number, so both sources share the seeding, scaling and comparison.
 */
#include "service/ResourceRoll.h"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

#include "core/Log.h"

namespace {

// The generator's largest value, which puts a roll between 0 and 100.
constexpr double kLargestDraw = 2147483647.0;

std::once_flag gSeedOnce;
std::atomic<bool> gSeeded{false};

std::mutex gDrawLock;
std::function<int()> gDraw;

int Draw() {
  std::function<int()> draw;
  {
    // Copied under the lock but called after it is released, so a draw function that itself calls
    // SetResourceRollForTesting does not deadlock.
    std::lock_guard guard(gDrawLock);
    draw = gDraw;
  }
  return draw ? draw() : std::rand();
}

}  // namespace

void SeedRandomOnce() {
  std::call_once(gSeedOnce, [] {
    unsigned int seed = 0;
    if (::getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
      int error = errno;
      Log(LogLevel::kError, "Unable to read the random source for the sampling roll: %d (%s)", error,
          std::strerror(error));
      // The pid keeps processes that fall back within the same second from sharing a seed.
      seed = static_cast<unsigned int>(std::time(nullptr)) ^ static_cast<unsigned int>(::getpid());
    }
    std::srand(seed);
    gSeeded.store(true);
  });
}

bool RandomGeneratorSeeded() {
  return gSeeded.load();
}

bool KeptBySamplingRoll(double percentage) {
  // Written this way round, a percentage that is no number restricts.
  if (!(percentage > 0.0)) return false;
  if (percentage >= 100.0) return true;
  SeedRandomOnce();
  // Multiplied as a double, since a large draw times 100 would overflow an int. A draw of
  // 1073741823 gives a roll just under 50: kept at 50, dropped at 49.9.
  double roll = static_cast<double>(Draw()) * 100.0 / kLargestDraw;
  if (roll > percentage) {
    Log(LogLevel::kDebug, "Should restrict submission due to roll of %.4f (pref is %.4f)", roll, percentage);
    return false;
  }
  Log(LogLevel::kDebug, "Should not restrict submission due to roll of %.4f (pref is %.4f)", roll,
      percentage);
  return true;
}

void SetResourceRollForTesting(std::function<int()> draw) {
  std::lock_guard guard(gDrawLock);
  gDraw = std::move(draw);
}

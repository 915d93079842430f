/*
 * Checks wholeSeconds on both sides of the half-second limit, 499 and 500 ms, and with minutes and
 * hours in front.
 */
#include "cmd/vellbrim/dirjob_text.h"

#include <gtest/gtest.h>

namespace vellbrim::cli {
namespace {

using std::chrono::milliseconds;

TEST(DirJobTextTest, WholeSeconds) {
  const struct {
    Duration d;
    std::string want;
  } cases[] = {
      {Duration::zero(), "0s"},
      {milliseconds(499), "0s"},
      {milliseconds(500), "1s"},
      {milliseconds(9400), "9s"},
      {std::chrono::minutes(4) + milliseconds(5500), "4m6s"},
      {std::chrono::hours(1) + std::chrono::minutes(2) + milliseconds(2999), "1h2m3s"},
  };
  // On failure the raw tick count tells which row it was.
  for (const auto& c : cases) EXPECT_EQ(wholeSeconds(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace vellbrim::cli

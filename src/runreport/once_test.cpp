/*
 * Holds one thread inside the callback while a second calls Do on the same object, to show that
 * the second blocks, gets false and does not run its own callback.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "runreport/once.h"

namespace vellbrim::runreport {
namespace {

TEST(OnceTest, SecondCallerWaitsForTheFirstAndGetsFalse) {
  Once once;
  std::atomic<int> runs{0};
  std::atomic<bool> entered{false}, release{false};
  bool first = false, second = true;
  std::atomic<bool> second_done{false};
  std::jthread a([&] {
    first = once.Do([&] {
      runs++;
      entered = true;
      while (!release) std::this_thread::yield();
    });
  });
  while (!entered) std::this_thread::yield();
  std::jthread b([&] {
    second = once.Do([&] { runs++; });
    second_done = true;
  });
  // Gives b time to reach Do; had it not waited there, second_done would probably be set by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(second_done.load());  // still waiting for the first
  release = true;
  a.join();
  b.join();
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(once.Do([&] { runs++; }));
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace vellbrim::runreport

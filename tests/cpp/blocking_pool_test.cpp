// The blocking pool: a job never waits behind a busy worker while the pool has room, and a job that throws
// ends itself only.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "src/platform/linux_facilities.hpp"

namespace teko {
namespace {

using namespace std::chrono_literals;

// Waits until `pool` has `n` workers waiting for work.
bool wait_idle(ThreadPool& pool, int n) {
  for (int i = 0; i < 5000; ++i) {
    if (pool.idle_workers() == n) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(BlockingPool, AFastJobQueuedRightAfterASlowOneAnswersAtOnce) {
  ThreadPool pool(8);
  // One worker that has finished its job and waits: the case where two jobs used to be promised to it.
  std::promise<void> warm;
  pool.spawn_blocking([&] { warm.set_value(); });
  warm.get_future().wait();
  ASSERT_TRUE(wait_idle(pool, 1));

  std::promise<void> release_slow;
  std::shared_future<void> slow_may_end = release_slow.get_future().share();
  std::promise<void> fast_done;
  pool.spawn_blocking([slow_may_end] { slow_may_end.wait(); });
  pool.spawn_blocking([&] { fast_done.set_value(); });
  // The fast job's answer does not wait for the slow one (which only ends when the test lets it).
  EXPECT_EQ(fast_done.get_future().wait_for(20s), std::future_status::ready);
  release_slow.set_value();
}

TEST(BlockingPool, AJobThatThrowsEndsItselfOnly) {
  ThreadPool pool(1);
  pool.spawn_blocking([] { throw std::runtime_error("roto"); });
  pool.spawn_blocking([] { throw 7; });
  // The same single worker runs the next job.
  std::promise<int> after;
  pool.spawn_blocking([&] { after.set_value(42); });
  auto f = after.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.get(), 42);
}

}  // namespace
}  // namespace teko

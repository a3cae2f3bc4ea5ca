/*
 * Exercises the progress manager from several threads at once: counting, joining, waiting for a
 * state and polling. Workers are mostly handed over with addThreadWatch, and closeThreads is then
 * the barrier after which their counters can be compared exactly. Lambdas that capture locals by
 * reference rely on that barrier, or on an explicit join, to finish before the test's scope ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "dedar/Helper.h"

using namespace dedar;
using namespace std::chrono_literals;

TEST(ProgressConcurrency, ManyCountersLoseNoCount) {
  auto pm = Helper::createProgressManager(nullptr, "count");
  constexpr int kThreads = 8, kEach = 2000;
  pm->setTarget(kThreads * kEach);
  for (int t = 0; t < kThreads; ++t) {
    pm->addThreadWatch(std::thread([pm] {
      // A lost update would leave the count below 8 * 2000 = 16000, and the exact status below
      // would not match.
      for (int i = 0; i < kEach; ++i) pm->addProgress(1);
    }));
  }
  pm->closeThreads();
  EXPECT_EQ(pm->getStatus(), (ProgressStatus{"done", 100, kThreads * kEach, kThreads * kEach}));
  EXPECT_TRUE(pm->isDone());
}

TEST(ProgressConcurrency, CloseThreadsJoinsThreadsAddedWhileWaiting) {
  auto pm = Helper::createProgressManager(nullptr, "grow");
  std::atomic<int> finished{0};
  pm->setTarget(1);
  // Each worker starts the next before ending, as identification workers are added
  // while the loader waits.
  std::function<void(int)> work = [&](int left) {
    std::this_thread::sleep_for(2ms);
    // The next thread is registered before this one ends, so closeThreads meets an unjoined thread
    // until the chain stops.
    if (left > 0) pm->addThreadWatch(std::thread(work, left - 1));
    finished++;
  };
  pm->addThreadWatch(std::thread(work, 5));
  pm->closeThreads();
  // The workers run with left = 5, 4, 3, 2, 1 and 0, which makes six.
  EXPECT_EQ(finished.load(), 6);
}

TEST(ProgressConcurrency, TwoClosersBothReturnOnlyAfterAllJoins) {
  auto pm = Helper::createProgressManager(nullptr, "closers");
  std::atomic<bool> release{false};
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    pm->addThreadWatch(std::thread([&] {
      while (!release) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(5ms);
      ended++;
    }));
  }
  // -1 marks a closer that has not come back yet.
  std::atomic<int> seenByCloser[2] = {-1, -1};
  std::thread closers[2];
  for (int c = 0; c < 2; ++c) {
    closers[c] = std::thread([&, c] {
      pm->closeThreads();
      // Read right after closeThreads returns: a closer let go before the last join could record
      // fewer than 3.
      seenByCloser[c] = ended.load();
    });
  }
  // Gives both closers time to enter closeThreads while release still holds the workers back.
  std::this_thread::sleep_for(20ms);
  release = true;
  for (auto& closer : closers) closer.join();
  EXPECT_EQ(seenByCloser[0].load(), 3);
  EXPECT_EQ(seenByCloser[1].load(), 3);
}

TEST(ProgressConcurrency, WaitForInitReturnsPromptlyAfterTheStateIsSet) {
  auto parent = Helper::createProgressManager(nullptr, "init");
  auto child = Helper::createProgressManager(nullptr, "child");
  parent->addChildProgress(child);
  std::chrono::steady_clock::time_point setAt;
  std::thread worker([&] {
    std::this_thread::sleep_for(50ms);
    child->setTarget(1);
    std::this_thread::sleep_for(50ms);
    setAt = std::chrono::steady_clock::now();
    parent->setTarget(1);
  });
  parent->waitForInit();
  auto returnedAt = std::chrono::steady_clock::now();
  // The join comes before setAt is read, because the worker writes that plain variable without a
  // lock.
  worker.join();
  EXPECT_EQ(parent->getState(), "run");
  EXPECT_LT(returnedAt - setAt, 500ms);
}

TEST(ProgressConcurrency, PollersSeeConsistentStatusWhileWorkersCount) {
  auto parent = Helper::createProgressManager(nullptr, "poll");
  auto child = Helper::createProgressManager(nullptr, "poll-child");
  parent->addChildProgress(child);
  parent->setTarget(1000);
  child->setTarget(1000);
  for (auto pm : {parent, child}) {
    // The parent watches both workers, the child's included, so closing the parent alone waits for
    // both counts.
    parent->addThreadWatch(std::thread([pm] {
      for (int i = 0; i < 1000; ++i) pm->addProgress(1);
    }));
  }
  std::thread aborter([&] {
    while (parent->isRunning()) {
      auto status = parent->getStatus();
      // A failed ASSERT leaves just this lambda, which ends the polling thread and still lets the
      // join below succeed.
      ASSERT_TRUE(status);
      ASSERT_LE(status->progress, status->target);
      ASSERT_LE(status->percentage, 100);
    }
  });
  parent->closeThreads();
  aborter.join();
  EXPECT_TRUE(parent->isDone());
}

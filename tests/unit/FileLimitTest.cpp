/*
 * Checks how many worker threads the open file limit allows, first as plain arithmetic and then
 * against the process's real limit.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>

#include "dedar/FileLimit.h"
#include "tests/support/MemoryConfig.h"

using namespace dedar;

TEST(FileLimit, WorkersFitTheOpenFileLimit) {
  // The reduced rows fit (limit - 64) / 2: 1024 gives 480 and 256 gives 96. The result stays at
  // least 1, and a huge limit must not overflow.
  struct Case {
    int64_t wanted;
    uint64_t softLimit;
    int64_t allowed;
  } cases[] = {
      {52, 1024, 52},        {2000, 1024, 480},  {2000, 65536, 2000}, {254, 256, 96},
      {254, 10, 1},          {0, 1024, 1},       {300, UINT64_MAX, 300},
  };
  for (const auto& c : cases)
    EXPECT_EQ(workersForFileLimit(c.wanted, c.softLimit), c.allowed) << c.wanted << " workers, limit " << c.softLimit;
}

TEST(FileLimit, StartRaisesTheSoftLimitToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The soft limit may not exceed the hard one, so 256 has to fit below it.
  if (saved.rlim_max < 512) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit lowered = saved;
  lowered.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  testing_support::MemoryConfig config(Json{{"max_threads", 254}});
  EXPECT_EQ(maxWorkers(&config), 96);
  raiseOpenFileLimit();
  rlimit now{};
  getrlimit(RLIMIT_NOFILE, &now);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(maxWorkers(&config), saved.rlim_max == RLIM_INFINITY ? 254 : workersForFileLimit(254, saved.rlim_max));
  // The limit belongs to the whole process, so later tests would inherit it.
  setrlimit(RLIMIT_NOFILE, &saved);
}

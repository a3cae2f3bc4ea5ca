#include <gtest/gtest.h>

#include "dedar/Helper.h"

using namespace dedar;

namespace {

std::shared_ptr<ProgressManager> manager(bool explicitFinish = false) {
  return Helper::createProgressManager(nullptr, "test", "run", "done", "abort", "error", explicitFinish);
}

}  // namespace

TEST(ProgressManager, CountsToDone) {
  auto pm = manager();
  EXPECT_EQ(pm->getStatus(), std::nullopt);
  EXPECT_FALSE(pm->isRunning());
  pm->setTarget(4);
  EXPECT_EQ(pm->getStatus(), (ProgressStatus{"run", 0, 0, 4}));
  pm->addProgress(1);
  EXPECT_EQ(pm->getStatus(), (ProgressStatus{"run", 25, 1, 4}));
  pm->addTarget(2);
  pm->setProgress(5);
  EXPECT_EQ(pm->getStatus(), (ProgressStatus{"run", 83, 5, 6}));
  pm->addProgress(1);
  EXPECT_TRUE(pm->isDone());
  EXPECT_FALSE(pm->isRunning());
  pm->addProgress(1);  // ignored once done
  EXPECT_EQ(pm->getStatus(), (ProgressStatus{"done", 100, 6, 6}));
}

TEST(ProgressManager, TargetZeroFinishesAtOnce) {
  auto plain = manager();
  plain->setTarget(0);
  EXPECT_EQ(plain->getState(), "done");
  EXPECT_EQ(plain->getStatus(), std::nullopt);
  EXPECT_FALSE(plain->isRunning());
  EXPECT_TRUE(plain->isDone());

  auto explicitOne = manager(true);
  explicitOne->reset();
  explicitOne->setTarget(0);
  EXPECT_FALSE(explicitOne->isDone());
  explicitOne->forceFinish();
  EXPECT_TRUE(explicitOne->isDone());
}

TEST(ProgressManager, BadCountsTurnIntoErrorWithoutChangingCounters) {
  for (int64_t bad : {-1, 3}) {
    auto pm = manager();
    pm->setTarget(2);
    pm->addProgress(bad);
    EXPECT_TRUE(pm->isError()) << bad;
    EXPECT_EQ(pm->getStatus(), (ProgressStatus{"error", 0, 0, 2}));
  }
  auto pm = manager();
  pm->setTarget(2);
  pm->addTarget(-1);
  EXPECT_TRUE(pm->isError());
  pm = manager();
  pm->setTarget(-5);
  EXPECT_TRUE(pm->isError());
}

TEST(ProgressManager, ExplicitFinishKeepsRunningAtHundredPercent) {
  auto pm = manager(true);
  pm->reset();
  pm->setTarget(2);
  pm->addProgress(2);
  EXPECT_EQ(pm->getStatus(), (ProgressStatus{"done", 100, 2, 2}));
  EXPECT_TRUE(pm->isRunning());
  EXPECT_FALSE(pm->isDone());
  pm->addTarget(1);  // still counts while waiting for finish
  pm->addProgress(1);
  pm->finish();
  EXPECT_TRUE(pm->isDone());
  EXPECT_FALSE(pm->isRunning());

  auto early = manager(true);
  early->reset();
  early->setTarget(3);
  early->addProgress(1);
  early->finish();
  EXPECT_TRUE(early->isError());

  auto noExplicit = manager();
  noExplicit->setTarget(1);
  noExplicit->finish();
  EXPECT_TRUE(noExplicit->isError());
}

TEST(ProgressManager, ChildrenAddIntoParent) {
  auto parent = manager();
  auto child = manager();
  parent->addChildProgress(child);
  parent->addChildProgress(child);  // no duplicates
  parent->setTarget(2);
  child->setTarget(6);
  child->addProgress(3);
  parent->addProgress(2);
  EXPECT_EQ(parent->getStatus(), (ProgressStatus{"done", 62, 5, 8}));
  EXPECT_FALSE(parent->isDone()) << "a running child keeps the parent from being done";
  EXPECT_TRUE(parent->isRunning());
  child->addProgress(3);
  EXPECT_TRUE(parent->isDone());
}

TEST(ProgressManager, AbortReachesChildrenAndCarriesErrorText) {
  auto parent = manager();
  auto child = manager();
  parent->addChildProgress(child);
  parent->setTarget(1);
  child->setTarget(1);
  parent->abort();
  EXPECT_TRUE(parent->isAborted());
  EXPECT_TRUE(child->isAborted());

  parent->reset();
  parent->setTarget(1);
  parent->abort(std::string("No devices found"));
  EXPECT_TRUE(parent->isError());
  EXPECT_EQ(parent->getStatus()->state, "No devices found");
}

TEST(ProgressManager, ResetClearsStateAndChildrenAddTargetRestarts) {
  auto pm = manager();
  pm->addChildProgress(manager());
  pm->setTarget(1);
  pm->abort();
  pm->reset();
  EXPECT_EQ(pm->getState(), std::nullopt);
  pm->addTarget(3);
  EXPECT_EQ(pm->getStatus(), (ProgressStatus{"run", 0, 0, 3}));
}

TEST(ProgressManager, GrowTargetNeverRestartsAnAbortedTask) {
  auto pm = manager(true);
  pm->reset();
  pm->setTarget(2);
  EXPECT_TRUE(pm->growTarget(3));
  EXPECT_EQ(pm->getStatus(), (ProgressStatus{"run", 0, 0, 5}));
  pm->abort();
  EXPECT_FALSE(pm->growTarget(3));
  EXPECT_TRUE(pm->isAborted());
}

TEST(ProgressManager, CloseThreadsWithoutThreadsSkipsChildren) {
  auto parent = manager();
  auto child = manager();
  parent->addChildProgress(child);
  bool ran = false;
  child->addThreadWatch(std::thread([&] { ran = true; }));
  parent->closeThreads();
  child->closeThreads();  // the child's thread is still joined by its own call
  EXPECT_TRUE(ran);
}

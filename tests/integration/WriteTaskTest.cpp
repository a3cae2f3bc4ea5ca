// A planned write as one task against a simulated ring: its stages in order with the
// journal's hooks, statuses true only where the read-back found the value, the bar, and
// an abort that stops the write and counts nothing unverified as written.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "dedar/DeviceManager.h"
#include "dedar/managers/WriteTask.h"
#include "sim/Simulator.h"
#include "tests/support/ManualClock.h"
#include "tests/support/MemoryConfig.h"
#include "tests/support/SimFleet.h"

using namespace dedar;
using namespace std::chrono_literals;
using testing_support::hwidOf;

namespace {

constexpr const char* kRing = "127.0.0.57";

class Answers : public EchoCheck {
 public:
  EchoResult echo(const std::string&) override { return EchoResult::reply(); }
};

// Units 1 to 4; unit 2 acknowledges name writes without applying them.
class WriteTaskAgainstSimulator : public ::testing::Test {
 protected:
  void SetUp() override {
    const uint16_t port = testing_support::freeLoopbackPort();
    auto ring = testing_support::ringSpec(4, kRing);
    ring.ring[1].ignore_writes = {"stdvnm"};
    ring.ipapi_port = port;
    ring.reboot_seconds = 0.1;
    sim::FleetSpec fleet;
    fleet.interfaces = {ring};
    simulator_ = std::make_unique<sim::Simulator>(fleet);
    simulator_->start();
    config_ = std::make_unique<testing_support::MemoryConfig>(
        Json{{"ipapi_port", port}, {"ipapi_timeout", 0.5}, {"scan_timeout", 0.2}});
    targets_[kRing] = testing_support::ipapiOnly();
    manager_ = std::make_unique<DeviceManager>(config_.get(), clock_);
    manager_->loadInterfaces(targets_);
    ASSERT_EQ(manager_->devices().size(), 4u);
  }

  DevicePtr device(uint16_t unit) const { return manager_->getDevice(kRing, unit); }
  static std::string uid(uint16_t unit) { return std::string(kRing) + "#" + std::to_string(unit); }

  WritePlan plan(const std::vector<std::pair<uint16_t, RegisterValues>>& rows) const {
    WriteScheme scheme;
    std::vector<DevicePtr> selection;
    for (const auto& [unit, data] : rows) {
      scheme[uid(unit)] = SchemeEntry{device(unit), data};
      selection.push_back(device(unit));
    }
    return planWrite(std::move(scheme), selection, *manager_);
  }

  static void waitFor(const std::function<bool()>& done) {
    for (int n = 0; n < 2000 && !done(); ++n) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(done());
  }

  testing_support::ManualClock clock_;
  std::unique_ptr<sim::Simulator> simulator_;
  std::unique_ptr<testing_support::MemoryConfig> config_;
  TargetMap targets_;
  std::unique_ptr<DeviceManager> manager_;
};

}  // namespace

// Names for units 1 and 2 (2 does not keep it), a reboot of unit 1, and units 3 and 4
// trading addresses: every stage once, in order, each told to the journal; the bar runs
// to 200; only what the devices hold afterwards is true.
TEST_F(WriteTaskAgainstSimulator, EveryStageInOrderAndOnlyWhatReadsBackIsTrue) {
  WriteTask task(config_.get(), *manager_,
                 plan({{1, {{"stdvnm", Value(std::string("Rack A"))}}},
                       {2, {{"stdvnm", Value(std::string("Rack B"))}}},
                       {3, {{"idaddr", Value(int64_t{4})}}},
                       {4, {{"idaddr", Value(int64_t{3})}}}}),
                 clock_, std::make_shared<Answers>());
  task.setRebootList({device(1)});
  task.setRenumberInterfaces(targets_);
  std::vector<std::string> seen;
  std::mutex seenMutex;
  auto note = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(seenMutex);
    seen.push_back(what);
  };
  task.setHooks({[&](const std::function<bool()>&) { note("save"); },
                 [&](const std::vector<DevicePtr>& devices) { note("reboot " + std::to_string(devices.size())); },
                 [&](const MultiResult& acknowledged, const MultiResult& readBack) {
                   note("written " + std::to_string(acknowledged.size()) + "/" + std::to_string(readBack.size()));
                 },
                 [&](const MultiResult& renumbered) { note("renumbered " + std::to_string(renumbered.size())); }});
  std::vector<WriteStage> stages;
  task.setStageListener([&](WriteStage stage) { stages.push_back(stage); });
  task.start();
  EXPECT_EQ(task.progress()->getStatus()->target, 200);
  waitFor([&] { return !task.progress()->isRunning(); });
  task.progress()->closeThreads();

  ASSERT_TRUE(task.progress()->isDone());
  EXPECT_EQ(task.progress()->getStatus()->progress, 200);
  EXPECT_EQ(stages, (std::vector<WriteStage>{WriteStage::Saving, WriteStage::Writing, WriteStage::Rebooting,
                                             WriteStage::ReadingBack, WriteStage::Renumbering, WriteStage::Ended}));
  EXPECT_EQ(seen, (std::vector<std::string>{"save", "reboot 1", "written 2/2", "renumbered 4"}));
  const WriteOutcome outcome = task.outcome();
  EXPECT_TRUE(outcome.writeCompleted);
  EXPECT_EQ(outcome.renumberError, std::nullopt);
  EXPECT_EQ(outcome.acknowledged.at(uid(2)).data, (Json{{"stdvnm", true}}));
  // The renumbering answers for every row of the write, a unit it did not move too.
  EXPECT_EQ(outcome.result.at(uid(1)).data, (Json{{"stdvnm", true}, {"idaddr", false}}));
  EXPECT_EQ(outcome.result.at(uid(2)).data, (Json{{"stdvnm", false}, {"idaddr", false}}));
  EXPECT_EQ(outcome.result.at(uid(3)).data, (Json{{"idaddr", true}}));
  EXPECT_EQ(outcome.result.at(uid(4)).data, (Json{{"idaddr", true}}));
  EXPECT_EQ(simulator_->dump()["interfaces"][0]["ring"][0]["reboots"], 1);
  std::map<std::string, uint16_t> held;
  for (const auto& [unit, hwid] : simulator_->ring(0).scanList()) held[hwid] = unit;
  EXPECT_EQ(held.at(hwidOf(3)), 4);
  EXPECT_EQ(held.at(hwidOf(4)), 3);
}

// An abort during a slow write stops it at the next value: nothing is rebooted, read
// back or renumbered, the journal still hears what was sent, and no acknowledged value
// counts as written since none was read back.
TEST_F(WriteTaskAgainstSimulator, AnAbortStopsTheWriteAndCountsNothingUnverified) {
  std::vector<std::pair<uint16_t, RegisterValues>> rows;
  for (uint16_t unit = 1; unit <= 4; ++unit)
    rows.push_back({unit, {{"stdvnm", Value("Name " + std::to_string(unit))}, {"stdvlc", Value(std::string("Hall"))}}});
  WriteTask task(config_.get(), *manager_, plan(rows), clock_, std::make_shared<Answers>());
  task.setRebootList({device(1)});
  bool rebooted = false;
  std::optional<size_t> readBack;
  task.setHooks({{}, [&](const std::vector<DevicePtr>&) { rebooted = true; },
                 [&](const MultiResult&, const MultiResult& read) { readBack = read.size(); }, {}});
  simulator_->ring(0).setLatency(100ms);
  task.start();
  waitFor([&] { return task.status().stage == WriteStage::Writing && task.status().progress >= 1; });
  task.abort();
  waitFor([&] { return !task.progress()->isRunning(); });
  task.progress()->closeThreads();

  EXPECT_TRUE(task.progress()->isAborted());
  const WriteOutcome outcome = task.outcome();
  EXPECT_FALSE(outcome.writeCompleted);
  EXPECT_FALSE(rebooted);
  EXPECT_EQ(readBack, std::optional<size_t>(0));
  EXPECT_LT(outcome.acknowledged.size(), 4u);
  for (const auto& [key, entry] : outcome.result) {
    for (const auto& [mnemonic, status] : entry.data.items()) EXPECT_NE(status, true) << key << " " << mnemonic;
  }
  // The ring's units go one after the other: the last one was never reached.
  EXPECT_NE(simulator_->ring(0).value(hwidOf(4), "stdvnm")->toText(), std::optional<std::string>("Name 4"));
}

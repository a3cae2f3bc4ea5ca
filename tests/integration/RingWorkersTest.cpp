// More rings than worker threads: with "max_threads" 1 one worker drives every ring at
// once, and the load, the read, the write and an abort still reach every ring as with a
// thread per ring. A web ring among them is served too (its requests hold the worker).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "dedar/DeviceManager.h"
#include "dedar/managers/MultiReadWrite.h"
#include "sim/Simulator.h"
#include "tests/support/MemoryConfig.h"
#include "tests/support/SimFleet.h"

using namespace dedar;
using namespace std::chrono_literals;

namespace {

constexpr int kRings = 6, kUnits = 3;

std::string ringIp(int ring) { return "127.0.4." + std::to_string(ring + 1); }

class OneWorkerManyRings : public ::testing::Test {
 protected:
  void start(int latencyMs) {
    const uint16_t port = testing_support::freeLoopbackPort();
    sim::FleetSpec fleet;
    for (int ring = 0; ring < kRings; ++ring) {
      auto setup = ring == 0 ? testing_support::webRingSpec(kUnits, ringIp(ring))
                             : testing_support::ringSpec(kUnits, ringIp(ring));
      setup.ipapi_port = port;
      setup.latency_ms = latencyMs;
      fleet.interfaces.push_back(setup);
    }
    simulator_ = std::make_unique<sim::Simulator>(fleet);
    simulator_->start();
    config_ = std::make_unique<testing_support::MemoryConfig>(Json{{"ipapi_port", port},
                                                                   {"ipapi_timeout", 2},
                                                                   {"webapi_timeout", 2},
                                                                   {"scan_timeout", 0.2},
                                                                   {"max_threads", 1}});
    for (int ring = 0; ring < kRings; ++ring) {
      ConnectionParams params = testing_support::ipapiOnly();
      if (ring == 0) {
        params.dontUse = {};
        params.webapi_user = "admin";
        params.webapi_pass = "admin-pw";
        params.webapi_port = simulator_->webapiPort(0);
      }
      targets_[ringIp(ring)] = params;
    }
  }

  std::unique_ptr<sim::Simulator> simulator_;
  std::unique_ptr<testing_support::MemoryConfig> config_;
  TargetMap targets_;
};

}  // namespace

TEST_F(OneWorkerManyRings, EveryRingIsLoadedReadAndWritten) {
  start(2);  // the rings' exchanges overlap
  DeviceManager manager(config_.get());
  manager.loadInterfaces(targets_);
  ASSERT_TRUE(manager.progress()->isDone());
  ASSERT_EQ(manager.devices().size(), static_cast<size_t>(kRings * kUnits));

  MultiReadWrite writer(config_.get(), manager.devices());
  const auto written = writer.writeSingle("stdvnm", Value("Shared worker"));
  ASSERT_EQ(written.size(), static_cast<size_t>(kRings * kUnits));
  for (const auto& [uid, entry] : written) EXPECT_EQ(entry.data, true) << uid;

  MultiReadWrite reader(config_.get(), manager.devices());
  const auto values = reader.readAll({"stdvnm", "idfwvs"});
  ASSERT_TRUE(values);
  EXPECT_TRUE(reader.progress()->isDone());
  ASSERT_EQ(values->size(), static_cast<size_t>(kRings * kUnits));
  for (const auto& [uid, entry] : *values) {
    EXPECT_EQ(entry.data["stdvnm"], "Shared worker") << uid;
    EXPECT_TRUE(entry.data["idfwvs"].is_number()) << uid;
  }
}

TEST_F(OneWorkerManyRings, AnAbortEndsEveryRingPromptly) {
  start(200);  // each ring takes seconds
  DeviceManager manager(config_.get());
  manager.startLoadInterfaces(targets_);
  manager.progress()->waitForInit();
  std::this_thread::sleep_for(300ms);
  const auto started = std::chrono::steady_clock::now();
  manager.abort();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_FALSE(manager.progress()->isDone());
}

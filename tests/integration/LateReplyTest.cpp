// One unit of a ring answers after the time limit while the ring shares one held
// connection: its late reply must never be taken as another unit's answer.
#include <gtest/gtest.h>

#include <map>

#include "dedar/DeviceManager.h"
#include "dedar/managers/MultiReadWrite.h"
#include "dedar/tkdm/RegisterHelper.h"
#include "sim/Simulator.h"
#include "tests/support/MemoryConfig.h"
#include "tests/support/SimFleet.h"

using namespace dedar;
using namespace std::chrono_literals;
using testing_support::hwidOf;

namespace {

// Units 3 and 4 follow the late unit on the ring, so an answer left over from it has neighbours it
// could be mistaken for.
constexpr uint16_t kLateUnit = 2;

class LateUnitOnARing : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::InterfaceSpec ring = testing_support::ringSpec(4, "127.0.0.41");
    // Each name is built from the unit's address, so an answer credited to the wrong unit is
    // visible at once: unit 3 would read "U2".
    for (auto& unit : ring.ring) unit.registers = Json{{"stdvnm", "U" + std::to_string(unit.address)}};
    sim::FleetSpec fleet;
    fleet.interfaces = {ring};
    simulator_ = std::make_unique<sim::Simulator>(fleet);
    simulator_->start();
    // Built after start(), because the port comes from the running simulator. The 0.3 s time limit
    // is what answerLate() has to exceed.
    config_ = std::make_unique<testing_support::MemoryConfig>(Json{{"ipapi_port", simulator_->ipapiPort(0)},
                                                                   {"ipapi_timeout", 0.3},
                                                                   {"scan_timeout", 0.2}});
    manager_ = std::make_unique<DeviceManager>(config_.get());
  }

  // At 450 ms against a limit of 300 ms, the request has already timed out when the reply is sent,
  // about 150 ms later. A failed ASSERT_TRUE here leaves only this helper, not the calling test.
  void answerLate() { ASSERT_TRUE(simulator_->ring(0).setUnitLatency(kLateUnit, 450ms)); }

  static ConnectionParams ipapiOnly() {
    ConnectionParams params;
    params.ipapi_key = testing_support::kTestKey;
    params.dontUse = {Protocol::WEBAPI};
    return params;
  }

  std::unique_ptr<IPAPIProtocol> client() const {
    return std::make_unique<IPAPIProtocol>(config_.get(), "127.0.0.41", ipapiOnly());
  }

  // Runs one load to its end and may be called again within a test. waitForInit() comes before the
  // polling, so that a load that has not begun is not mistaken for a finished one.
  void load() {
    TargetMap targets;
    targets["127.0.0.41"] = ipapiOnly();
    manager_->startLoadInterfaces(targets);
    manager_->progress()->waitForInit();
    while (manager_->progress()->isRunning()) std::this_thread::sleep_for(10ms);
    manager_->progress()->closeThreads();
  }

  // unit address -> the hardware id the device object holds.
  std::map<int, std::string> identities() const {
    std::map<int, std::string> result;
    for (const auto& device : manager_->devices()) {
      auto chip = device->readValue("idchip");
      // Joins the parts in decimal, so {20, 21, 22} becomes "20-21-22", the form hwidOf() is
      // compared with. A missing or non-list value leaves the text empty, which matches no
      // expected identity.
      std::string text;
      for (const auto& part : chip && chip->isList() ? chip->list() : Value::List{})
        text += (text.empty() ? "" : "-") + std::to_string(part.toWhole().value_or(-1));
      result[device->unitAddress().value_or(-1)] = text;
    }
    return result;
  }

  // hardware id -> unit address, as the simulated ring holds them.
  std::map<std::string, int> addresses() const {
    // Taken from the simulator's own dump and not from the manager, so it shows what really
    // happened on the ring.
    std::map<std::string, int> result;
    const Json dump = simulator_->ring(0).dump();
    for (const auto& unit : dump["ring"]) result[unit["hwid"]] = unit["address"];
    return result;
  }

  // Members are destroyed in reverse order: the manager goes before the configuration whose raw
  // pointer it was given, and the simulator goes last.
  std::unique_ptr<sim::Simulator> simulator_;
  std::unique_ptr<testing_support::MemoryConfig> config_;
  std::unique_ptr<DeviceManager> manager_;
};

}  // namespace

TEST_F(LateUnitOnARing, IdentificationKeepsEveryOtherUnitsIdentity) {
  answerLate();
  load();
  // Unit 2 has to be absent, not wrong. Had its late reply been read as the next answer, unit 3
  // would hold hwidOf(2).
  EXPECT_EQ(identities(), (std::map<int, std::string>{{1, hwidOf(1)}, {3, hwidOf(3)}, {4, hwidOf(4)}}));
  EXPECT_EQ(manager_->unknownDevices(), (std::vector<std::pair<std::string, uint16_t>>{{"127.0.0.41", kLateUnit}}));
}

TEST_F(LateUnitOnARing, FleetReadGivesEachUnitItsOwnValue) {
  load();
  ASSERT_EQ(manager_->devices().size(), 4u);
  // Slowed down only after the load, so that all four devices exist and the time-out falls into
  // the fleet read.
  answerLate();
  MultiReadWrite reader(config_.get(), manager_->devices());
  auto result = reader.readAll({"stdvnm"});
  ASSERT_TRUE(result);
  std::map<std::string, Json> names;
  for (const auto& [uid, entry] : *result) names[uid] = entry.data["stdvnm"];
  EXPECT_EQ(names, (std::map<std::string, Json>{{"127.0.0.41#1", "U1"},
                                                {"127.0.0.41#2", nullptr},
                                                {"127.0.0.41#3", "U3"},
                                                {"127.0.0.41#4", "U4"}}));
}

TEST_F(LateUnitOnARing, RenumberingAfterALateReplyReachesTheRightHardware) {
  answerLate();
  load();
  WriteModel model;
  // The new address is 10 plus the old one, so unit 3 becomes 13. Unit 2 is left out and must keep
  // its address.
  for (int unit : {1, 3, 4}) model["127.0.0.41#" + std::to_string(unit)]["idaddr"] = Value(int64_t{10 + unit});
  MultiReadWrite writer(config_.get(), manager_->devices());
  ASSERT_TRUE(writer.writeAll(model));
  // Compared by hardware id: if the load had mixed up identities, an address would have landed on
  // another unit here.
  EXPECT_EQ(addresses(), (std::map<std::string, int>{
                             {hwidOf(1), 11}, {hwidOf(2), kLateUnit}, {hwidOf(3), 13}, {hwidOf(4), 14}}));
}

TEST_F(LateUnitOnARing, AHeldConnectionIsReopenedAfterATimeOut) {
  auto ipapi = client();
  IPAPIProtocol::Scoped hold(*ipapi);
  answerLate();
  EXPECT_EQ(ipapi->readGroup({}, "identification", kLateUnit).toOptional(), std::nullopt);
  EXPECT_FALSE(ipapi->isOpen()) << "its late reply would answer the next request";
  ASSERT_TRUE(simulator_->ring(0).setUnitLatency(kLateUnit, 0ms));
  auto name = ipapi->readRegister(*registerLookup("stdvnm"), 3);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->at("stdvnm"), Value("U3"));
  EXPECT_TRUE(ipapi->isOpen()) << "the hold goes on with the fresh connection";
}

TEST_F(LateUnitOnARing, ResetForgetsTheCacheOfAUnitThatWasNotIdentifiedAgain) {
  load();
  ASSERT_EQ(manager_->getDevice("127.0.0.41", kLateUnit)->readValue("stdvnm"), Value("U2"));
  answerLate();
  load();  // unit 2's device is replaced, its cache set aside for a device that never comes
  manager_->reset();
  ASSERT_TRUE(simulator_->ring(0).setUnitLatency(kLateUnit, 0ms));
  // Changed on the ring directly, so the manager is not told. A cache that survived reset() would
  // still give "U2" below.
  ASSERT_TRUE(simulator_->ring(0).setValue(hwidOf(kLateUnit), "stdvnm", Value("Renamed")));
  load();
  EXPECT_EQ(manager_->getDevice("127.0.0.41", kLateUnit)->readValue("stdvnm"), Value("Renamed"));
}

TEST_F(LateUnitOnARing, ANewLoadDoesNotWaitForTheOneStillRunning) {
  TargetMap slow;
  slow["127.0.0.41#2"] = ipapiOnly();
  // The 3 s latency is longer than the 2.5 s limit set next, so the first load is stuck on unit 2
  // for far longer than the one second the second start is allowed.
  ASSERT_TRUE(simulator_->ring(0).setUnitLatency(kLateUnit, 3s));
  config_->writeConfig(Json{{"ipapi_timeout", 2.5}});
  manager_->startLoadInterfaces(slow);
  auto first = manager_->progress();
  // Until the first load waits for the late unit's answer.
  bool asked = false;
  // Polls for at most 200 times 10 ms, about 2 s, which still lies within the first load's 2.5 s
  // wait.
  for (int n = 0; n < 200 && !asked; ++n) {
    for (const auto& request : simulator_->ring(0).takeRequests()) asked = asked || request.unit == kLateUnit;
    if (!asked) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(asked);

  TargetMap quick;
  quick["127.0.0.41#3"] = ipapiOnly();
  const auto started = std::chrono::steady_clock::now();
  manager_->startLoadInterfaces(quick);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "the start waited for the earlier load";
  auto second = manager_->progress();
  ASSERT_NE(first, second);
  second->waitForInit();
  while (second->isRunning()) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(second->isDone()) << second->getState().value_or("none");
  EXPECT_FALSE(first->isRunning());
  ASSERT_TRUE(manager_->result());
  // The result belongs to the second load alone, which had one target, unit 3.
  EXPECT_EQ(manager_->result()->added, 1);
  EXPECT_NE(manager_->getDevice("127.0.0.41", 3), nullptr);
}

TEST_F(LateUnitOnARing, AnAddressChangeAnsweredLateClosesTheHeldConnection) {
  auto ipapi = client();
  IPAPIProtocol::Scoped hold(*ipapi);
  answerLate();
  EXPECT_TRUE(ipapi->setUnitAddress(hwidOf(kLateUnit), 12)) << "no answer in time: the unit took the address";
  EXPECT_FALSE(ipapi->isOpen());
  // With the old connection still in use, the late answer to the address change would be the first
  // thing this read finds.
  auto name = ipapi->readRegister(*registerLookup("stdvnm"), 3);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->at("stdvnm"), Value("U3"));
  EXPECT_EQ(addresses().at(hwidOf(kLateUnit)), 12);
}

#include <gtest/gtest.h>

#include <system_error>

#include "dedar/DeviceManager.h"
#include "dedar/managers/MultiReadWrite.h"
#include "dedar/tkdm/RegisterHelper.h"
#include "sim/Simulator.h"
#include "tests/support/MemoryConfig.h"
#include "tests/support/SimFleet.h"

using namespace dedar;
using testing_support::unit;

namespace {

// Two rings: 127.0.0.31 (WEBAPI and IPAPI, units 1 and 2) and 127.0.0.32 (IPAPI, unit 1).
class MultiAgainstSimulator : public ::testing::Test {
 protected:
  void SetUp() override {
    const uint16_t port = testing_support::freeLoopbackPort();
    sim::FleetSpec fleet;
    auto web = testing_support::webRingSpec(0, "127.0.0.31");
    web.ipapi_port = port;
    web.ring = {unit(1, 10, 2, 264, Json{{"stdvnm", "W1"}, {"iarc4k", "0000000000000042"}}),
                unit(2, 20, 2, 264, Json{{"stdvnm", "W2"}})};
    auto classic = testing_support::ringSpec(0, "127.0.0.32");
    classic.ipapi_port = port;
    classic.ring = {unit(1, 30, 0, 150, Json{{"stdvnm", "C1"}, {"cfnrno", 24}})};
    fleet.interfaces = {web, classic};
    simulator_ = std::make_unique<sim::Simulator>(fleet);
    simulator_->start();
    config_ = std::make_unique<testing_support::MemoryConfig>(
        Json{{"ipapi_port", port}, {"ipapi_timeout", 0.5}, {"webapi_timeout", 1}, {"scan_timeout", 0.2}});
    TargetMap targets;
    ConnectionParams both;
    both.ipapi_key = testing_support::kTestKey;
    both.webapi_user = "admin";
    both.webapi_pass = "admin-pw";
    both.webapi_port = simulator_->webapiPort(0);
    both.allow_plain_http_secrets = true;  // keys and passwords go over the plain HTTP of the test
    targets["127.0.0.31"] = both;
    ConnectionParams ipapi;
    ipapi.ipapi_key = testing_support::kTestKey;
    ipapi.dontUse = {Protocol::WEBAPI};
    targets["127.0.0.32"] = ipapi;
    manager_ = std::make_unique<DeviceManager>(config_.get());
    manager_->startLoadInterfaces(targets);
    manager_->progress()->waitForInit();
    while (manager_->progress()->isRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    manager_->progress()->closeThreads();
    ASSERT_EQ(manager_->devices().size(), 3u);
  }

  DevicePtr device(const std::string& ip, uint16_t unit) { return manager_->getDevice(ip, unit); }

  // The manager is destroyed first, then the configuration it points to, then the simulator.
  std::unique_ptr<sim::Simulator> simulator_;
  std::unique_ptr<testing_support::MemoryConfig> config_;
  std::unique_ptr<DeviceManager> manager_;
};

// Keeps the order of the refusals, so comparing with a list checks their sequence as well as their
// text.
std::vector<std::string> reasons(const ValidatedWrite& entry) {
  std::vector<std::string> texts;
  for (const auto& [label, reason] : entry.not_writable) texts.push_back(label + ": " + reason);
  return texts;
}

}  // namespace

TEST_F(MultiAgainstSimulator, ReadsCountEveryRegisterOfEveryDevice) {
  auto offline = makeDevice("Kelvo", config_.get(), "127.0.0.33", 1,
                            std::make_shared<Communicator>(config_.get(), "127.0.0.33", std::nullopt,
                                                           std::vector<Protocol>{}));
  auto devices = manager_->devices();
  devices.push_back(offline);
  MultiReadWrite reader(config_.get(), devices);
  auto result = reader.readAll({"stdvnm", "idfwvs"});
  ASSERT_TRUE(result);
  EXPECT_TRUE(reader.progress()->isDone());
  EXPECT_EQ(reader.progress()->getStatus()->target, 8);
  EXPECT_EQ(result->at("127.0.0.31#2").data, Json::parse(R"({"idfwvs": 264, "stdvnm": "W2"})")) << "by address";
  EXPECT_EQ(result->at("127.0.0.32#1").data["stdvnm"], "C1");
  EXPECT_EQ(result->at("127.0.0.33#1").data, Json::parse(R"({"idfwvs": null, "stdvnm": null})"));
  EXPECT_EQ(result->begin()->first, "127.0.0.31#1");

  auto key = MultiReadWrite(config_.get(), {device("127.0.0.31", 1)}).readSingle("iarc4k");
  EXPECT_EQ(key.at("127.0.0.31#1").data, "\"0000000000000042\"") << "bare, and quoted for spreadsheets";

  MultiReadWrite nothing(config_.get(), devices);
  EXPECT_TRUE(nothing.readAll({})->empty());
  EXPECT_TRUE(nothing.progress()->isDone());
}

TEST_F(MultiAgainstSimulator, WritesFollowARenumberedDevice) {
  WriteModel model;
  // Once the address is 8, the name has to be sent to unit 8. Sent to 2, it would reach nobody.
  model["127.0.0.31#2"] = RegisterValues{{"idaddr", Value(8)}, {"stdvnm", Value("Moved")}};
  // A write to idfwvs is reported as false and does not stop the name write beside it.
  model["127.0.0.32#1"] = RegisterValues{{"stdvnm", Value("Classic")}, {"idfwvs", Value(1)}};
  model["10.9.9.9#1"] = RegisterValues{{"stdvnm", Value("not ours")}};
  MultiReadWrite writer(config_.get(), manager_->devices());
  auto result = writer.writeAll(model);
  ASSERT_TRUE(result);
  EXPECT_EQ(writer.progress()->getStatus()->target, 4) << "entries of other uids are not counted";
  EXPECT_EQ(result->count("127.0.0.31#2"), 0u);
  EXPECT_EQ(result->at("127.0.0.31#8").data, Json::parse(R"({"idaddr": true, "stdvnm": true})"));
  EXPECT_EQ(result->at("127.0.0.32#1").data, Json::parse(R"({"idfwvs": false, "stdvnm": true})"));
  // Looked up by hardware id, which the new address does not change.
  EXPECT_EQ(simulator_->ring(0).value("20-21-22", "stdvnm"), Value("Moved"));
}

TEST_F(MultiAgainstSimulator, SecretsAreRefusedOverPlainHttpWithTheReason) {
  TargetMap targets;
  ConnectionParams plain;
  plain.ipapi_key = testing_support::kTestKey;
  plain.webapi_user = "admin";
  plain.webapi_pass = "admin-pw";
  plain.webapi_port = simulator_->webapiPort(0);
  targets["127.0.0.31"] = plain;
  DeviceManager manager(config_.get());
  manager.loadInterfaces(targets);
  WriteScheme scheme;
  scheme["127.0.0.31#1"] =
      SchemeEntry{manager.getDevice("127.0.0.31", 1),
                  RegisterValues{{"iarc4k", Value("1111111111111111")},
                                 {"stdvnm", Value("Rack")},
                                 {"usname", Value(Value::List{"super", "admin"})},
                                 {"uspswd", Value(Value::List{"", "new-pw"})}}};
  const auto validation = MultiReadWrite::validateWrite(scheme, manager);
  const auto& checked = validation.at("127.0.0.31#1");
  const std::string reason = "not sent over plain HTTP: use HTTPS, or allow_plain_http_secrets in the connection parameters";
  EXPECT_EQ(checked.not_writable, (std::vector<std::pair<std::string, std::string>>{
                                      {"login", reason}, {registerLookup("iarc4k")->Name, reason}}));
  EXPECT_EQ(checked.data.size(), 1u);
  EXPECT_TRUE(checked.data.count("stdvnm"));
}

TEST_F(MultiAgainstSimulator, ValidationRefusesWithReasonsAndOrdersTheWrite) {
  WriteScheme scheme;
  Value::List delays(54, Value());
  delays[0] = Value(5);
  scheme["127.0.0.31#1"] = SchemeEntry{device("127.0.0.31", 1),
                                       RegisterValues{{"etshnm", Value("host")},
                                                      {"stiodl", Value(delays)},
                                                      {"snisdn", Value("snmp")},
                                                      {"idaddr", Value(8)},
                                                      {"swocst", Value(1)},
                                                      {"swounl", Value(1)},
                                                      {"iarc4k", Value("\"1111111111111111\"")},
                                                      {"stdvnm", Value("NONE")},
                                                      {"usname", Value(Value::List{"a", "b"})},
                                                      {"uspswd", Value(Value::List{"pa", "pb", "pc"})}}};
  scheme["127.0.0.31#2"] = SchemeEntry{device("127.0.0.31", 2),
                                       RegisterValues{{"idaddr", Value(1)}, {"stolnm", Value(Value::List(54, Value()))}}};
  scheme["127.0.0.32#1"] = SchemeEntry{device("127.0.0.32", 1),
                                       RegisterValues{{"idaddr", Value(8)}, {"usname", Value(Value::List(5, Value("x")))},
                                                      {"swounl", Value("none")}, {"stpkdr", Value(70000)}}};
  auto checked = MultiReadWrite::validateWrite(scheme, *manager_);

  const auto& first = checked.at("127.0.0.31#1");
  std::vector<std::string> order;
  for (const auto& [mnemonic, value] : first.data) order.push_back(mnemonic);
  EXPECT_EQ(order, (std::vector<std::string>{"idaddr", "swounl", "login", "iarc4k", "snisdn", "etshnm"}));
  EXPECT_EQ(first.data.at("iarc4k"), Value("1111111111111111")) << "quotes removed";
  EXPECT_EQ(first.data.at("login").list().size(), 2u);
  // Written as zeros, the empty channels would erase the device's delays.
  EXPECT_EQ(reasons(first), (std::vector<std::string>{"swocst: outlet state is read-only in TKMT",
                                                      "deviceName: input empty",
                                                      "indivOutletDelay: some channels empty"}));

  EXPECT_EQ(reasons(checked.at("127.0.0.31#2")),
            (std::vector<std::string>{"unitAddress: address already exists", "outletName: input empty"}));
  EXPECT_EQ(reasons(checked.at("127.0.0.32#1")),
            (std::vector<std::string>{"unitAddress: duplicate unit address", "unlock: invalid input",
                                      "peakDuration: invalid data length: 0 to 65535", "usersUsername: not writable"}));
}

TEST_F(MultiAgainstSimulator, TwoDevicesNeverShareAResultEntry) {
  // Unit 1 is given unit 2's address: its result stays under its own uid, so neither
  // device's statuses are merged into the other's.
  WriteModel model;
  model["127.0.0.31#1"] = RegisterValues{{"idaddr", Value(2)}, {"stpkdr", Value(250)}};
  model["127.0.0.31#2"] = RegisterValues{{"stdvnm", Value("Second")}};
  // Fetched before the write, while each address still names exactly one device.
  const auto first = device("127.0.0.31", 1);
  const auto second = device("127.0.0.31", 2);
  MultiReadWrite writer(config_.get(), {first, second});
  auto result = writer.writeAll(model);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->size(), 2u);
  EXPECT_EQ(result->at("127.0.0.31#1").device, first);
  EXPECT_EQ(result->at("127.0.0.31#1").data["idaddr"], true);
  // Only the presence of this status is checked, not its value, because two units share address 2
  // by the time it is written.
  EXPECT_TRUE(result->at("127.0.0.31#1").data.contains("stpkdr"));
  EXPECT_EQ(result->at("127.0.0.31#2").device, second);
  EXPECT_EQ(result->at("127.0.0.31#2").data.size(), 1u);
  EXPECT_TRUE(result->at("127.0.0.31#2").data.contains("stdvnm"));
}

TEST_F(MultiAgainstSimulator, UserNamesAndPasswordsMustBothBeLists) {
  struct Case {
    Value names, passwords;
    std::vector<std::string> refused;
  };
  // One plain string is enough to refuse the pair, and so are two empty lists. Only the last row
  // leads to a write.
  const std::vector<Case> cases = {
      {Value("admin"), Value("pw"), {"login: user names and passwords must both be lists"}},
      {Value(Value::List{"a"}), Value("pw"), {"login: user names and passwords must both be lists"}},
      {Value(Value::List{}), Value(Value::List{}), {"login: input empty"}},
      {Value(Value::List{"a", "b"}), Value(Value::List{"pa", "pb"}), {}},
  };
  for (const auto& c : cases) {
    WriteScheme scheme;
    scheme["127.0.0.31#1"] =
        SchemeEntry{device("127.0.0.31", 1), RegisterValues{{"usname", c.names}, {"uspswd", c.passwords}}};
    auto checked = MultiReadWrite::validateWrite(scheme, *manager_);
    const auto& entry = checked.at("127.0.0.31#1");
    EXPECT_EQ(reasons(entry), c.refused) << c.names.toJson().dump();
    // Ties both halves of the result together: a refused login must not be in the data as well,
    // and an accepted one must be there once.
    EXPECT_EQ(entry.data.count("login"), c.refused.empty() ? 1u : 0u) << "nothing to write is never reported written";
  }
}

TEST_F(MultiAgainstSimulator, DestroyingAFinishedOperationLeavesItsProgressDone) {
  auto parent = std::make_shared<ProgressManager>(config_.get(), "parent");
  auto child = std::make_shared<ProgressManager>(config_.get(), "child");
  // The parent now depends on the child as well as on its own target of 1, so a child that changed
  // from done to aborted would keep it from finishing.
  parent->addChildProgress(child);
  parent->setTarget(1);
  {
    // The reader works on the given child progress. The block ends its life while the child is
    // still held outside, so the effect of the destructor can be seen.
    MultiReadWrite reader(config_.get(), manager_->devices(), child);
    reader.readAll({"stdvnm"});
    EXPECT_TRUE(child->isDone());
  }
  EXPECT_TRUE(child->isDone()) << "a finished task stays done";
  parent->addProgress(1);
  EXPECT_TRUE(parent->isDone()) << "a parent waiting on it can finish";
}

TEST_F(MultiAgainstSimulator, AReadThatCannotStartItsWorkersEndsInError) {
  auto progress = std::make_shared<ProgressManager>(config_.get(), "read");
  // Throws what std::thread itself throws when the system has no threads left. The error must end
  // up in the progress: readAll() has to return, neither passing the exception on nor waiting for
  // workers that were never started.
  progress->setThreadLauncher([](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  MultiReadWrite reader(config_.get(), manager_->devices(), progress);
  reader.readAll({"stdvnm"});
  EXPECT_TRUE(progress->isError());
}

TEST(MultiReadWriteLifetime, DestroyingARunningOperationAbortsIt) {
  auto setup = testing_support::ringSpec(1);
  setup.latency_ms = 100;
  sim::FleetSpec fleet;
  fleet.interfaces = {setup};
  sim::Simulator simulator(fleet);
  simulator.start();
  testing_support::MemoryConfig config(Json{{"ipapi_port", simulator.ipapiPort(0)}, {"ipapi_timeout", 2}});
  ConnectionParams params;
  params.ipapi_key = testing_support::kTestKey;
  params.dontUse = {Protocol::WEBAPI};
  auto communicator = std::make_shared<Communicator>(&config, "127.0.0.1", params, std::vector<Protocol>{Protocol::IPAPI});
  auto kelvo = makeDevice("Kelvo", &config, "127.0.0.1", 1, communicator);
  auto progress = std::make_shared<ProgressManager>(&config, "read");
  {
    MultiReadWrite reader(&config, {kelvo}, progress);
    reader.startReadAll({"stdvnm", "idfwvs", "etcip4", "stpkdr", "idsnbr"});
    progress->waitForInit();
  }
  EXPECT_TRUE(progress->isAborted()) << "each register takes 100 ms; the destructor came first";
}

// A unit at 0 cannot be reached on its own, and the top addresses are the renumbering's.
TEST_F(MultiAgainstSimulator, NewUnitAddressesRunFromOneToTheHighestUsable) {
  const std::vector<std::pair<int64_t, bool>> cases = {
      {0, false}, {9, true}, {kHighestNewUnitAddress, true}, {kHighestNewUnitAddress + 1, false}, {65535, false}};
  for (const auto& [address, accepted] : cases) {
    WriteScheme scheme;
    scheme["127.0.0.31#1"] = SchemeEntry{device("127.0.0.31", 1), RegisterValues{{"idaddr", Value(address)}}};
    const auto checked = MultiReadWrite::validateWrite(scheme, *manager_).at("127.0.0.31#1");
    EXPECT_EQ(checked.data.count("idaddr"), accepted ? 1u : 0u) << address;
    if (!accepted) {
      EXPECT_EQ(reasons(checked), std::vector<std::string>{"unitAddress: " + invalidNewUnitAddressReason()}) << address;
    }
  }
}

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <map>
#include <set>
#include <system_error>

#include "dedar/DeviceManager.h"
#include "dedar/tkdm/RegisterHelper.h"
#include "sim/Simulator.h"
#include "tests/support/MemoryConfig.h"
#include "tests/support/SimFleet.h"

using namespace dedar;
using namespace std::chrono_literals;
using testing_support::unit;

namespace {

// Five interfaces on one IPAPI port: every kind, a Portal ring, a ring that needs
// renumbering, and one interface that speaks WEBAPI only.
sim::FleetSpec everyKindFleet(uint16_t port) {
  // Gives an interface with an empty ring and WEBAPI switched off, so each setup below turns on
  // just what it needs. The interfaces share the port and differ by loopback address.
  auto interface = [port](const std::string& ip) {
    sim::InterfaceSpec setup = testing_support::webRingSpec(0, ip);
    setup.ipapi_port = port;
    setup.webapi = false;
    return setup;
  };
  sim::FleetSpec fleet;
  auto hybrid = interface("127.0.0.11");
  hybrid.webapi = true;
  // The third argument and the version (the last number) decide the class together: a 1 is
  // expected as Quarn with version 250 here, but as Tolva with version 150 in the next ring.
  hybrid.ring = {unit(1, 100, 0, 264), unit(2, 110, 2, 264), unit(3, 120, 1, 250), unit(4, 130, 3, 270)};
  auto classic = interface("127.0.0.12");
  // Units 1 and 2 agree in third argument and version; only the extra registers separate them into
  // Orvik and Tolva. The 9 of unit 4 matches no class, so that unit ends up among the unknown
  // devices.
  classic.ring = {unit(1, 200, 0, 150, Json{{"cfnrno", 24}}), unit(2, 210, 0, 150, Json{{"cfnrph", 0}, {"cfnrno", 27}}),
                  unit(3, 220, 1, 150), unit(4, 230, 9, 150)};
  auto portal = interface("127.0.0.13");
  portal.portal = true;
  portal.ring = {unit(5, 300, 2, 264), unit(7, 310, 2, 264)};
  auto renumber = interface("127.0.0.14");
  // Address 0 and the address 3 used twice cannot single out a unit, so three of these four are
  // reported for renumbering and only unit 6 becomes a device.
  renumber.ring = {unit(0, 400, 2, 264), unit(3, 410, 2, 264), unit(3, 420, 2, 264), unit(6, 430, 2, 264)};
  auto webOnly = interface("127.0.0.15");
  webOnly.ipapi = false;
  webOnly.webapi = true;
  webOnly.ring = {unit(1, 500, 2, 264), unit(2, 510, 3, 264)};
  fleet.interfaces = {hybrid, classic, portal, renumber, webOnly};
  return fleet;
}

class DeviceManagerAgainstSimulator : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port is picked before the simulator exists because the interfaces and the configuration
    // must agree on one number.
    const uint16_t port = testing_support::freeLoopbackPort();
    simulator_ = std::make_unique<sim::Simulator>(everyKindFleet(port));
    simulator_->start();
    config_ = std::make_unique<testing_support::MemoryConfig>(Json{
        {"ipapi_port", port}, {"ipapi_timeout", 0.5}, {"webapi_timeout", 1}, {"scan_timeout", 0.2}});
  }

  TargetMap allTargets() const {
    TargetMap targets;
    for (size_t n = 0; n < simulator_->interfaceCount(); ++n) targets[simulator_->ring(n).setup().ip] = params(n);
    return targets;
  }

  ConnectionParams params(size_t interface) const {
    ConnectionParams p;
    p.ipapi_key = testing_support::kTestKey;
    p.webapi_user = "admin";
    p.webapi_pass = "admin-pw";
    p.webapi_port = simulator_->webapiPort(interface);
    if (p.webapi_port == 0) p.dontUse = {Protocol::WEBAPI};
    if (!simulator_->ring(interface).setup().ipapi) p.dontUse = {Protocol::IPAPI};
    return p;
  }

  // (ip, unit) -> class name of every device, and the first-in-ring flags.
  static std::map<std::pair<std::string, int>, std::string> kinds(const DeviceManager& manager) {
    // A device without a unit address gets the key -1. Two devices with the same ip and unit would
    // collapse into one entry, so the map alone does not prove the number of devices.
    std::map<std::pair<std::string, int>, std::string> result;
    for (const auto& device : manager.devices())
      result[{device->ip(), device->unitAddress().value_or(-1)}] = device->className();
    return result;
  }

  void load(DeviceManager& manager, const TargetMap& targets) {
    manager.startLoadInterfaces(targets);
    // Waiting for the init first keeps the poll below from taking a load that has not begun for
    // one that has ended.
    manager.progress()->waitForInit();
    while (manager.progress()->isRunning()) std::this_thread::sleep_for(10ms);
    manager.progress()->closeThreads();
  }

  std::unique_ptr<sim::Simulator> simulator_;
  std::unique_ptr<testing_support::MemoryConfig> config_;
};

}  // namespace

TEST_F(DeviceManagerAgainstSimulator, IdentifiesEveryKindAndListsWhatNeedsRenumbering) {
  DeviceManager manager(config_.get());
  load(manager, allTargets());
  ASSERT_TRUE(manager.progress()->isDone()) << manager.progress()->getState().value_or("none");

  const std::map<std::pair<std::string, int>, std::string> expected = {
      {{"127.0.0.11", 1}, "Kelvo"},     {{"127.0.0.11", 2}, "KelvoPlus"}, {{"127.0.0.11", 3}, "Quarn"},
      {{"127.0.0.11", 4}, "TolvaPlus"}, {{"127.0.0.12", 1}, "Orvik"},     {{"127.0.0.12", 2}, "Tolva"},
      {{"127.0.0.12", 3}, "Tolva"},     {{"127.0.0.13", 0}, "Portal"},    {{"127.0.0.13", 5}, "KelvoPlus"},
      {{"127.0.0.13", 7}, "KelvoPlus"}, {{"127.0.0.14", 6}, "KelvoPlus"}, {{"127.0.0.15", 1}, "KelvoPlus"},
      {{"127.0.0.15", 2}, "TolvaPlus"}};
  EXPECT_EQ(kinds(manager), expected);
  // The unknown unit is reported here and left out of the count below: 4 + 3 + 3 + 1 + 2 devices
  // make 13, where the Portal counts as a device with address 0.
  EXPECT_EQ(manager.unknownDevices(), (std::vector<std::pair<std::string, uint16_t>>{{"127.0.0.12", 4}}));

  auto result = manager.result();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->added, 13);
  // Units to renumber are listed by hardware id, since their address is not usable; the id is
  // built from the number given in the fleet, so 400 becomes 400-401-402.
  EXPECT_EQ(result->renumber, (std::vector<std::pair<std::string, std::string>>{
                                  {"127.0.0.14", "400-401-402"}, {"127.0.0.14", "410-411-412"}, {"127.0.0.14", "420-421-422"}}));

  EXPECT_EQ(manager.getDevice("127.0.0.13", 0)->firstInRing(), true);
  // Accepts false as well as an unset flag.
  EXPECT_NE(manager.getDevice("127.0.0.13", 5)->firstInRing(), true) << "the Portal marker came first";
  EXPECT_EQ(manager.getDevice("127.0.0.11", 1)->firstInRing(), true);
  EXPECT_EQ(manager.getDevice("127.0.0.11", 2)->firstInRing(), false);
  EXPECT_EQ(manager.getDevice("127.0.0.12", 2)->readValue("idfwvs"), Value(150)) << "from the identification cache";

  auto bundles = bundleDevicesByCommunicator(manager.devices());
  // One bundle per interface: devices of the same ring share a single communicator object.
  EXPECT_EQ(bundles.size(), 5u);
  for (const auto& bundle : bundles) {
    for (const auto& device : bundle) EXPECT_EQ(device->communicator(), bundle.front()->communicator());
  }
  auto interfaces = generateInterfaceDict(manager.devices());
  EXPECT_EQ(interfaces.begin()->first, "127.0.0.11");
  EXPECT_EQ(interfaces.at("127.0.0.13").devices.front().device->className(), "Portal");
}

TEST_F(DeviceManagerAgainstSimulator, RescanKeepsCachesAndCountsUpdates) {
  DeviceManager manager(config_.get());
  TargetMap targets;
  targets["127.0.0.11"] = params(0);
  load(manager, targets);
  ASSERT_EQ(manager.devices().size(), 4u);
  auto before = manager.getDevice("127.0.0.11", 2);
  // Fills the settings cache of the old object; the rescan must hand this over to the new one.
  // Holding on to `before` also keeps the two objects distinguishable by address.
  ASSERT_TRUE(before->read("settings", Scope::Group));

  manager.clearUpdatedDevices();
  load(manager, targets);
  EXPECT_TRUE(manager.progress()->isDone());
  EXPECT_EQ(manager.result()->added, 0);
  EXPECT_EQ(manager.result()->updated, 4);
  auto after = manager.getDevice("127.0.0.11", 2);
  EXPECT_NE(after, before) << "a new object";
  EXPECT_EQ(after->cache().count("settings"), 1u) << "with its predecessor's cache";
}

TEST_F(DeviceManagerAgainstSimulator, UidTargetIdentifiesOneUnitOnly) {
  DeviceManager manager(config_.get());
  TargetMap targets;
  // The part after # is the unit address, so the other three units of this ring are not loaded.
  targets["127.0.0.11#3"] = params(0);
  load(manager, targets);
  EXPECT_TRUE(manager.progress()->isDone());
  EXPECT_EQ(kinds(manager), (std::map<std::pair<std::string, int>, std::string>{{{"127.0.0.11", 3}, "Quarn"}}));
}

TEST_F(DeviceManagerAgainstSimulator, DeviceFileRoundTrip) {
  DeviceManager manager(config_.get());
  load(manager, allTargets());
  for (const auto& device : manager.devices()) device->read("settings", Scope::Group);
  // Brings the ipapi group into a cache before saving, so the checks for the key and for iarc4k
  // look at a file written after that read.
  manager.getDevice("127.0.0.11", 1)->read("ipapi", Scope::Group);

  // The process id keeps test runs that share the temporary folder apart.
  const auto dir = std::filesystem::temp_directory_path() / ("dedar-devices-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto file = (dir / "devices.json").string();
  const auto graph = (dir / "graph.txt").string();
  // The unnamed stream closes at the end of the statement, so the graph is complete on disk before
  // saveFile is given its path.
  std::ofstream(graph) << "graph";
  ASSERT_TRUE(manager.saveFile(file, graph));
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(text.rfind(R"([{"compat": 6, "graph_sum": ")", 0), 0u) << text.substr(0, 60);
  EXPECT_EQ(text.find(testing_support::kTestKey), std::string::npos);
  EXPECT_EQ(text.find("\"iarc4k\""), std::string::npos) << "secret registers are left out";

  DeviceManager reloaded(config_.get());
  reloaded.startLoadFile(file, graph);
  reloaded.progress()->waitForInit();
  while (reloaded.progress()->isRunning()) std::this_thread::sleep_for(10ms);
  reloaded.progress()->closeThreads();
  ASSERT_TRUE(reloaded.progress()->isDone());
  EXPECT_TRUE(reloaded.result()->graphMatched);
  EXPECT_EQ(kinds(reloaded), kinds(manager));
  auto device = reloaded.getDevice("127.0.0.11", 2);
  // Devices from a file are offline, and their values come from the saved caches.
  EXPECT_FALSE(device->isOnline());
  EXPECT_EQ(device->readValue("stdvnm"), manager.getDevice("127.0.0.11", 2)->readValue("stdvnm"));
  EXPECT_EQ(device->cacheExpire(), -1);

  // This configuration expects format 5 while the file says 6, so the load is aborted and leaves
  // no device behind.
  testing_support::MemoryConfig olderFormat(Json{{"file_compat_nr", 5}});
  DeviceManager incompatible(&olderFormat);
  incompatible.loadFile(file);
  EXPECT_TRUE(incompatible.progress()->isAborted());
  EXPECT_TRUE(incompatible.devices().empty());
  std::filesystem::remove_all(dir);
}

TEST(DeviceFile, BrokenFilesFailCleanly) {
  testing_support::MemoryConfig config;
  const auto path = std::filesystem::temp_directory_path() / ("dedar-broken-" + std::to_string(getpid()) + ".json");
  const std::string files[] = {
      "", "not json", "{}", "[]", R"([{"compat": "6"}])", R"([5, []])",
      R"([{"compat": 6}, [[["Kelvo", "127.0.0.1", 1, null, true, null, null, {}], ["Nope", "127.0.0.1", 2, null, null, null, null, {}]]]])",
      R"([{"compat": 6}, [[["Kelvo", "127.0.0.1", 99999999999999999999, null, true, null, null, {}]]]])",
      R"([{"compat": 6}, [[["Kelvo", "127.0.0.1", 1, null, "yes", null, null, {"settings": [1, {"stdvnm": {"a": 1}}]}]]]])",
  };
  // The list goes from text that is no JSON to well-formed JSON with a wrong type, an unknown
  // class or a unit number out of range. None may end as done. One device may remain, as in the
  // file where a valid Kelvo precedes the unknown class.
  for (const auto& text : files) {
    std::ofstream(path) << text;
    DeviceManager manager(&config);
    manager.loadFile(path.string());
    EXPECT_FALSE(manager.progress()->isDone()) << text;
    EXPECT_LE(manager.devices().size(), 1u) << text;
  }
  std::ofstream(path) << R"([{"compat": 6}])";  // a header without devices loads nothing, successfully
  DeviceManager empty(&config);
  empty.loadFile(path.string());
  EXPECT_TRUE(empty.progress()->isDone());
  std::filesystem::remove(path);
}

TEST(DeviceManagerAbort, ReturnsPromptlyDuringALoadOfManyInterfaces) {
  const uint16_t port = testing_support::freeLoopbackPort();
  sim::FleetSpec fleet;
  for (int n = 0; n < 12; ++n) {
    auto setup = testing_support::ringSpec(10, "127.0.1." + std::to_string(n + 1));
    setup.ipapi_port = port;
    setup.latency_ms = 100;  // each ring takes over a second to identify
    fleet.interfaces.push_back(setup);
  }
  sim::Simulator simulator(fleet);
  simulator.start();
  testing_support::MemoryConfig config(Json{{"ipapi_port", port}, {"ipapi_timeout", 1}, {"scan_timeout", 0.3}});
  TargetMap targets;
  for (int n = 0; n < 12; ++n) {
    ConnectionParams params;
    params.ipapi_key = testing_support::kTestKey;
    params.dontUse = {Protocol::WEBAPI};
    targets["127.0.1." + std::to_string(n + 1)] = params;
  }
  DeviceManager manager(&config);
  manager.startLoadInterfaces(targets);
  manager.progress()->waitForInit();
  std::this_thread::sleep_for(300ms);
  const auto started = std::chrono::steady_clock::now();
  manager.abort();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_FALSE(manager.progress()->isDone());
}

TEST_F(DeviceManagerAgainstSimulator, ALoadThatCannotStartItsThreadsEndsInError) {
  // The system refuses every thread after the first `allowed` ones.
  for (int allowed : {0, 1, 2}) {
    DeviceManager manager(config_.get());
    // Shared ownership lets the launcher be copied, which std::function requires and a captured
    // std::atomic would prevent; copies then count together.
    auto started = std::make_shared<std::atomic<int>>(0);
    manager.setThreadLauncher([started, allowed](std::function<void()> work) {
      // fetch_add gives the count before this call. With one thread allowed, the first call sees 0
      // and starts its thread, the second sees 1 and throws.
      if (started->fetch_add(1) >= allowed)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      return std::thread(std::move(work));
    });
    load(manager, allTargets());
    EXPECT_TRUE(manager.progress()->isError()) << allowed << " threads allowed";
  }
}

namespace {

// One IPAPI ring of twelve units, loaded once; the faults come during a second load.
class DeviceManagerFaults : public ::testing::Test {
 protected:
  static constexpr const char* kIp = "127.0.2.1";

  void SetUp() override {
    const uint16_t port = testing_support::freeLoopbackPort();
    simulator_ = std::make_unique<sim::Simulator>(testing_support::ringsOnOnePort({{kIp, 12}}, port, 0.2));
    simulator_->start();
    config_ = std::make_unique<testing_support::MemoryConfig>(
        Json{{"ipapi_port", port}, {"ipapi_timeout", 0.3}, {"scan_timeout", 0.2}});
    manager_ = std::make_unique<DeviceManager>(config_.get());
    targets_[kIp] = testing_support::ipapiOnly();
    load();
    ASSERT_EQ(manager_->devices().size(), 12u);
    ASSERT_TRUE(manager_->getDevice(kIp, 2)->read("settings", Scope::Group));
  }

  void load() {
    manager_->startLoadInterfaces(targets_);
    manager_->progress()->waitForInit();
    while (manager_->progress()->isRunning()) std::this_thread::sleep_for(5ms);
    manager_->progress()->closeThreads();
  }

  // Every unit once, each device at the position its ring index names.
  void expectTheWholeRingKnown() {
    const auto devices = manager_->devices();
    ASSERT_EQ(devices.size(), 12u);
    std::set<int> units;
    for (size_t n = 0; n < devices.size(); ++n) {
      units.insert(devices[n]->unitAddress().value_or(0));
      EXPECT_EQ(devices[n]->ringIndex(), n);
    }
    EXPECT_EQ(units.size(), 12u);
    EXPECT_EQ(manager_->getDevice(kIp, 2)->cache().count("settings"), 1u) << "with its data";
  }

  std::unique_ptr<sim::Simulator> simulator_;
  std::unique_ptr<testing_support::MemoryConfig> config_;
  std::unique_ptr<DeviceManager> manager_;
  TargetMap targets_;
};

}  // namespace

TEST_F(DeviceManagerFaults, AnAbortDuringTheIdentificationOfARescanKeepsEveryDevice) {
  simulator_->ring(0).setLatency(30ms);
  manager_->startLoadInterfaces(targets_);
  auto progress = manager_->progress();
  progress->waitForInit();
  // Units handed over and some identified again: the abort comes in the middle.
  while (progress->isRunning() && progress->getStatus().value_or(ProgressStatus{}).progress < 4)
    std::this_thread::sleep_for(2ms);
  manager_->abort();
  EXPECT_FALSE(progress->isDone());
  expectTheWholeRingKnown();
}

TEST_F(DeviceManagerFaults, ARescanOfASilentInterfaceKeepsItsDevicesNotAnswering) {
  const auto before = manager_->devices();
  simulator_->stop();
  load();
  EXPECT_EQ(manager_->devices(), before) << "the same objects";
  expectTheWholeRingKnown();
  for (const auto& device : manager_->devices()) EXPECT_FALSE(device->answering());
  EXPECT_TRUE(manager_->unknownDevices().empty()) << "known units are not reported as unidentified";
}

TEST_F(DeviceManagerFaults, AUnitThatFallsSilentKeepsItsPlaceAndTheOthersAreReplaced) {
  const auto silent = manager_->getDevice(kIp, 5);
  const auto replaced = manager_->getDevice(kIp, 6);
  simulator_->ring(0).setUnitLatency(5, 1000ms);  // beyond the IPAPI time-out
  load();
  expectTheWholeRingKnown();
  EXPECT_EQ(manager_->getDevice(kIp, 5), silent);
  EXPECT_FALSE(silent->answering());
  EXPECT_NE(manager_->getDevice(kIp, 6), replaced);
  EXPECT_TRUE(manager_->getDevice(kIp, 6)->answering());
  EXPECT_TRUE(manager_->unknownDevices().empty());
}

TEST_F(DeviceManagerFaults, AnAbortEndsTheRingScanAndAResetNeverWaits) {
  config_->writeConfig(Json{{"scan_timeout", 5}});  // the quiet period the scan would wait out
  for (const bool reset : {false, true}) {
    manager_->startLoadInterfaces(targets_);
    auto progress = manager_->progress();
    progress->waitForInit();
    std::this_thread::sleep_for(200ms);  // inside the quiet period
    const auto started = std::chrono::steady_clock::now();
    if (reset) {
      manager_->reset();
      EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms) << "no join";
      EXPECT_TRUE(manager_->devices().empty());
      progress->closeThreads();
    } else {
      manager_->abort();
      expectTheWholeRingKnown();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 600ms) << (reset ? "reset" : "abort");
  }
  EXPECT_TRUE(manager_->devices().empty()) << "the superseded load added nothing";
}

// Identification workers count against max_threads as the scan workers do: rings whose
// identification takes longer than their scan wait for a free worker instead of each
// getting a thread of its own, and every unit is still identified once.
TEST(DeviceManagerThreads, IdentificationWorkersAreBoundedByMaxThreads) {
  const uint16_t port = testing_support::freeLoopbackPort();
  std::vector<std::pair<std::string, int>> rings;
  for (int n = 1; n <= 10; ++n) rings.emplace_back("127.0.3." + std::to_string(n), 20);
  sim::FleetSpec fleet = testing_support::ringsOnOnePort(rings, port, 0.2);
  for (auto& interface : fleet.interfaces) interface.latency_ms = 10;
  sim::Simulator simulator(fleet);
  simulator.start();
  testing_support::MemoryConfig config(Json{{"ipapi_port", port}, {"scan_timeout", 0.03}, {"max_threads", 2}});
  DeviceManager manager(&config);
  auto running = std::make_shared<std::atomic<int>>(0);
  auto peak = std::make_shared<std::atomic<int>>(0);
  manager.setThreadLauncher([running, peak](std::function<void()> work) {
    return std::thread([running, peak, work = std::move(work)] {
      const int now = ++*running;
      for (int seen = *peak; now > seen && !peak->compare_exchange_weak(seen, now);) {
      }
      work();
      --*running;
    });
  });
  TargetMap targets;
  for (const auto& ring : rings) targets[ring.first] = testing_support::ipapiOnly();
  manager.startLoadInterfaces(targets);
  manager.progress()->waitForInit();
  while (manager.progress()->isRunning()) std::this_thread::sleep_for(5ms);
  manager.progress()->closeThreads();

  EXPECT_TRUE(manager.progress()->isDone());
  std::set<std::string> uids;
  for (const auto& device : manager.devices()) uids.insert(*device->getUid());
  EXPECT_EQ(uids.size(), 200u);
  EXPECT_EQ(manager.devices().size(), 200u);
  // The loader, two scan workers, two identification workers, and one that has left its
  // last ring but not yet returned; without the bound each of the ten rings had its own.
  EXPECT_LE(peak->load(), 6);
  EXPECT_GE(peak->load(), 3);
}

// Ring scans against interfaces that misbehave: every scan ends in bounded time, a
// broken one fails its own ring only and says why, and no unit is dropped without a word.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "dedar/DeviceManager.h"
#include "dedar/cli/CommandLine.h"
#include "dedar/communication/Communicator.h"
#include "sim/Simulator.h"
#include "tests/support/HostileInterface.h"
#include "tests/support/ManualClock.h"
#include "tests/support/MemoryConfig.h"
#include "tests/support/SimFleet.h"

using namespace dedar;
using namespace std::chrono_literals;
using testing_support::HostileInterface;
using testing_support::ManualClock;
using testing_support::scanReply;

namespace {

constexpr const char* kHealthy = "127.0.0.21";
constexpr const char* kHostile = "127.0.0.31";

// The quiet period never comes: a junk byte every 20 ms, each moving the clock on by
// `step` seconds (about 4 s of real time at most, so a scan without a limit ends too).
HostileInterface::ScanScript neverQuiet(ManualClock& clock, double step) {
  return [&clock, step](TcpSocket& socket, const Frame&, const std::atomic<bool>& stopping) {
    for (int n = 0; n < 200 && !stopping; ++n) {
      socket.sendAll("x", 1s);
      clock.advance(step);
      std::this_thread::sleep_for(20ms);
    }
  };
}

// Two units answer, then the interface goes away (as one that reboots mid-scan).
void closesAfterTwoReplies(TcpSocket& socket, const Frame& request, const std::atomic<bool>&) {
  socket.sendAll(scanReply(request, 1) + scanReply(request, 2), 1s);
}

void badChecksum(TcpSocket& socket, const Frame& request, const std::atomic<bool>& stopping) {
  std::string reply = scanReply(request, 1);
  reply.back() ^= 0x55;
  socket.sendAll(reply, 1s);
  while (!stopping) std::this_thread::sleep_for(10ms);
}

std::unique_ptr<Communicator> communicatorFor(const ConfigProvider& config, const std::string& ip, Clock& clock) {
  return std::make_unique<Communicator>(&config, ip, testing_support::ipapiOnly(),
                                        std::vector<Protocol>{Protocol::IPAPI, Protocol::WEBAPI}, clock);
}

}  // namespace

TEST(RingScanFaults, ALineThatNeverGoesQuietEndsAtTheScanLimit) {
  // The quiet period of the tests, and the default one with a byte every 5 s.
  for (auto [quiet, step] : {std::pair{0.2, 1.0}, std::pair{12.0, 5.0}}) {
    ManualClock clock;
    const uint16_t port = testing_support::freeLoopbackPort();
    HostileInterface peer(kHostile, port, 6, neverQuiet(clock, step));
    testing_support::MemoryConfig config(Json{{"ipapi_port", port}, {"ipapi_timeout", 0.5}, {"scan_timeout", quiet}});
    auto communicator = communicatorFor(config, kHostile, clock);
    ASSERT_TRUE(communicator->hasProtocol());
    const double started = clock.now();
    const auto realStart = std::chrono::steady_clock::now();
    EXPECT_THROW(communicator->scan(), ScanLimitError) << quiet;
    EXPECT_EQ(communicator->reportedRingUnits(), 6);
    EXPECT_GE(clock.now() - started, scanLimitSeconds(quiet, 6)) << quiet << ": not before the limit";
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, 3s) << quiet;
  }
}

TEST(RingScanFaults, AConnectionClosedDuringTheScanFailsIt) {
  ManualClock clock;
  const uint16_t port = testing_support::freeLoopbackPort();
  HostileInterface peer(kHostile, port, 6, closesAfterTwoReplies);
  testing_support::MemoryConfig config(Json{{"ipapi_port", port}, {"ipapi_timeout", 0.5}, {"scan_timeout", 0.2}});
  auto communicator = communicatorFor(config, kHostile, clock);
  try {
    auto ring = communicator->scan();
    ADD_FAILURE() << "taken as the end of the replies: " << (ring ? ring->size() : 0) << " of 6 units";
  } catch (const SocketError& error) {
    EXPECT_EQ(error.kind, SocketError::Kind::Closed);
  }
}

namespace {

// A simulated ring of four units (unit 3 rebooting for the whole test) and a healthy one
// of two, beside the hostile interface, all on one IPAPI port.
class RingsBesideAHostileOne : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testing_support::freeLoopbackPort();
    auto fleet = testing_support::ringsOnOnePort({{kHealthy, 4}, {"127.0.0.22", 2}}, port_, 60);
    simulator_ = std::make_unique<sim::Simulator>(std::move(fleet));
    simulator_->start();
    config_ = std::make_unique<testing_support::MemoryConfig>(
        Json{{"ipapi_port", port_}, {"ipapi_timeout", 0.5}, {"scan_timeout", 0.2}});
  }

  void rebootUnit3() { ASSERT_TRUE(simulator_->ring(0).setValue(testing_support::hwidOf(3), "rsboot", Value(1))); }

  TargetMap targets(std::vector<std::string> ips) const {
    TargetMap map;
    for (const auto& ip : ips) map[ip] = testing_support::ipapiOnly();
    return map;
  }

  uint16_t port_ = 0;
  ManualClock clock_;
  std::unique_ptr<sim::Simulator> simulator_;
  std::unique_ptr<testing_support::MemoryConfig> config_;
};

}  // namespace

TEST_F(RingsBesideAHostileOne, OneBrokenRingLeavesTheOthersLoaded) {
  struct Case {
    const char* name;
    HostileInterface::ScanScript script;
    const char* reason;
  };
  // The other rings scan meanwhile, so the clock runs as it does: the hostile ring
  // counts one unit, which makes its limit 0.8 s.
  ManualClock unused;
  const Case cases[] = {
      {"closes after two replies", closesAfterTwoReplies, "scan_failed"},
      {"a reply with a bad checksum", badChecksum, "scan_failed"},
      {"never quiet", neverQuiet(unused, 0), "scan_too_long"},
  };
  for (const auto& c : cases) {
    HostileInterface peer(kHostile, port_, 1, c.script);
    DeviceManager manager(config_.get());
    manager.loadInterfaces(targets({kHealthy, kHostile, "127.0.0.22"}));
    EXPECT_TRUE(manager.progress()->isDone()) << c.name << ": the load itself did not fail";
    std::vector<std::string> uids;
    for (const auto& device : manager.devices()) uids.push_back(device->getUid().value_or("?"));
    std::sort(uids.begin(), uids.end());
    EXPECT_EQ(uids, (std::vector<std::string>{"127.0.0.21#1", "127.0.0.21#2", "127.0.0.21#3", "127.0.0.21#4",
                                              "127.0.0.22#1", "127.0.0.22#2"}))
        << c.name;
    const auto failed = manager.failedInterfaces();
    ASSERT_EQ(failed.size(), 1u) << c.name;
    EXPECT_EQ(failed[0].target, kHostile);
    EXPECT_EQ(failed[0].reason, c.reason) << c.name << ": " << failed[0].message;
  }
}

TEST_F(RingsBesideAHostileOne, UnitsTheScanMissedAreListedAgainstTheRingsCount) {
  DeviceManager manager(config_.get(), clock_);
  manager.loadInterfaces(targets({kHealthy, "127.0.0.22"}));
  EXPECT_TRUE(manager.missingUnits().empty()) << "every unit answered";
  rebootUnit3();
  manager.loadInterfaces(targets({kHealthy, "127.0.0.22"}));
  const auto missing = manager.missingUnits();
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].target, kHealthy);
  EXPECT_EQ(missing[0].expected, 4);
  EXPECT_EQ(missing[0].found, 3);
}

namespace {

// Runs dedar in this process from a folder holding its configuration and targets file;
// gives its JSON result (the last line of standard output).
Json runDedar(const std::string& dir, const Json& config, const Json& targets, std::vector<std::string> arguments) {
  std::ofstream(dir + "/dedar_config.json") << config.dump();
  std::ofstream(dir + "/targets.json") << targets.dump();
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  arguments.insert(arguments.begin(), {"-t", "targets.json", "-s"});
  testing::internal::CaptureStdout();
  cli::commandLine(arguments);
  const std::string out = testing::internal::GetCapturedStdout();
  std::filesystem::current_path(previous);
  std::istringstream lines(out);
  std::string line, last;
  while (std::getline(lines, line)) {
    if (!line.empty()) last = line;
  }
  return Json::parse(last);
}

}  // namespace

TEST_F(RingsBesideAHostileOne, TheCommandLineServesTheHealthyRingsAndSaysWhyOthersGaveNothing) {
  sim::FleetSpec web;
  for (const char* ip : {"127.0.0.41", "127.0.0.42", "127.0.0.43"}) {
    auto setup = testing_support::webRingSpec(1, ip);
    setup.ipapi = false;
    web.interfaces.push_back(setup);
  }
  sim::Simulator webSimulator(std::move(web));
  webSimulator.start();
  auto wrongKey = testing_support::ringSpec(1, "127.0.0.23");
  wrongKey.ipapi_port = port_;
  sim::Simulator keyed(sim::FleetSpec{{wrongKey}});
  keyed.start();
  HostileInterface peer(kHostile, port_, 6, closesAfterTwoReplies);
  rebootUnit3();

  const std::string dir = testing::TempDir() + "/ring-scan-cli-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const Json ipapiOnly{{"ipapi_key", testing_support::kTestKey}, {"dontUse", {"WEBAPI"}}};
  auto webLogin = [&](size_t n, const char* user, const char* password) {
    return Json{{"webapi_user", user}, {"webapi_pass", password}, {"webapi_port", webSimulator.webapiPort(n)},
                {"ipapi_key", testing_support::kTestKey}, {"dontUse", {"IPAPI"}}};
  };
  const Json targets{{kHealthy, ipapiOnly},
                     {"127.0.0.22", ipapiOnly},
                     {kHostile, ipapiOnly},
                     {"127.0.0.23", {{"ipapi_key", "6543210987654321"}, {"dontUse", {"WEBAPI"}}}},
                     {"127.0.0.29", ipapiOnly},
                     {"127.0.0.41", webLogin(0, "admin", "wrong-pw")},
                     {"127.0.0.42", webLogin(1, "nobody", "admin-pw")},
                     {"127.0.0.43#1", webLogin(2, "admin", "wrong-pw")}};
  // One target at a time: the simulated web servers' library is not built for the
  // thread checker, which takes their concurrent requests for a race.
  const Json config{{"ipapi_port", port_}, {"ipapi_timeout", 0.5}, {"webapi_timeout", 1}, {"scan_timeout", 0.2},
                    {"max_threads", 1}};

  for (const auto& arguments : {std::vector<std::string>{"-w", "stdvnm=Rack 9"}, std::vector<std::string>{"-r", "stdvnm"}}) {
    const Json result = runDedar(dir, config, targets, arguments);
    ASSERT_EQ(result["status"], "ok") << result.dump();
    std::vector<std::string> uids;
    for (const auto& [uid, entry] : result["data"].items()) {
      uids.push_back(uid);
      const Json expected = arguments[0] == "-w" ? Json(true) : Json("Rack 9");
      EXPECT_EQ(entry["data"]["stdvnm"], expected) << uid;
    }
    EXPECT_EQ(uids, (std::vector<std::string>{"127.0.0.21#1", "127.0.0.21#2", "127.0.0.21#4", "127.0.0.22#1",
                                              "127.0.0.22#2"}));
    std::vector<std::pair<std::string, std::string>> unreachable;
    for (const auto& entry : result["unreachable"]) unreachable.emplace_back(entry["target"], entry["reason"]);
    EXPECT_EQ(unreachable, (std::vector<std::pair<std::string, std::string>>{{kHostile, "scan_failed"},
                                                                             {"127.0.0.23", "no_reply"},
                                                                             {"127.0.0.29", "connection_refused"},
                                                                             {"127.0.0.41", "refused_login"},
                                                                             {"127.0.0.42", "refused_login"},
                                                                             {"127.0.0.43#1", "refused_login"}}))
        << result["unreachable"].dump();
    EXPECT_NE(result["unreachable"][1]["message"].get<std::string>().find("wrong ipapi_key, or no device there"),
              std::string::npos);
    EXPECT_EQ(result["missing_units"], Json::parse(R"([{"interface": "127.0.0.21", "expected": 4, "found": 3}])"));
  }
  std::filesystem::remove_all(dir);
}

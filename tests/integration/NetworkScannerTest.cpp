#include <gtest/gtest.h>

#include "dedar/NetworkScanner.h"
#include "sim/Simulator.h"
#include "tests/support/MemoryConfig.h"
#include "tests/support/SimFleet.h"

using namespace dedar;
using namespace std::chrono_literals;

namespace {

// A missing result is turned into the single word "refused", so that a refused scan cannot pass
// for one that found nothing.
std::vector<std::string> scan(NetworkScanner& scanner) {
  scanner.startScan();
  scanner.progress()->waitForInit();
  while (scanner.progress()->isRunning()) std::this_thread::sleep_for(10ms);
  scanner.progress()->closeThreads();
  return scanner.getResult().value_or(std::vector<std::string>{"refused"});
}

}  // namespace

TEST(NetworkScanner, RefusedInputs) {
  testing_support::MemoryConfig config;
  for (const char* input : {"10.1.*.*", "abc", "10.1.2"}) {
    NetworkScanner scanner(&config, input, 80, "admin");
    EXPECT_FALSE(scanner.inputAccepted()) << input;
    // Starting a refused scanner is allowed. It ends as aborted at once and has no result.
    scanner.startScan();
    EXPECT_TRUE(scanner.progress()->isAborted());
    EXPECT_EQ(scanner.getResult(), std::nullopt);
  }
  // Unlike the inputs above, this one is accepted, and its scan ends with an empty list instead of
  // no result.
  NetworkScanner ipv6(&config, "fe80::*", 80, "admin");
  EXPECT_TRUE(ipv6.inputAccepted());
  EXPECT_EQ(scan(ipv6), std::vector<std::string>{}) << "IPv6 subnets are not scanned";
}

TEST(NetworkScanner, FindsInterfacesWithTheFactoryKeyOnce) {
  const uint16_t port = testing_support::freeLoopbackPort();
  sim::FleetSpec fleet;
  for (const char* ip : {"127.0.3.5", "127.0.3.9", "127.0.3.77"}) {
    auto setup = testing_support::ringSpec(1, ip);
    setup.ipapi_port = port;
    setup.ipapi_key = "0000000000000000";
    fleet.interfaces.push_back(setup);
  }
  fleet.interfaces[2].ipapi_key = testing_support::kTestKey;  // its key was changed
  sim::Simulator simulator(fleet);
  simulator.start();
  testing_support::MemoryConfig config(Json{{"ipapi_port", port}, {"ipapi_timeout", 0.5}, {"webapi_timeout", 0.5}});

  NetworkScanner subnet(&config, "127.0.3.*", 80, "admin", {Protocol::WEBAPI});
  auto found = scan(subnet);
  EXPECT_TRUE(subnet.progress()->isDone());
  EXPECT_EQ(subnet.progress()->getStatus()->target, 255);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"127.0.3.5", "127.0.3.9"}));

  NetworkScanner single(&config, "127.0.3.9", 80, "admin", {Protocol::WEBAPI});
  EXPECT_EQ(scan(single), std::vector<std::string>{"127.0.3.9"});
  NetworkScanner changedKey(&config, "127.0.3.77", 80, "admin", {Protocol::WEBAPI});
  EXPECT_EQ(scan(changedKey), std::vector<std::string>{});
  NetworkScanner nothing(&config, "127.0.3.9", 80, "admin", {Protocol::WEBAPI, Protocol::IPAPI});
  EXPECT_EQ(scan(nothing), std::vector<std::string>{});

  NetworkScanner aborted(&config, "127.0.3.*", 80, "admin", {Protocol::WEBAPI});
  aborted.startScan();
  aborted.abortScan();
  aborted.progress()->closeThreads();
  EXPECT_TRUE(aborted.progress()->isAborted());
}

TEST(NetworkScanner, DestroyingTheScannerAbortsOnlyARunningScan) {
  testing_support::MemoryConfig config(Json{{"ipapi_timeout", 0.5}, {"webapi_timeout", 0.5}});
  std::shared_ptr<ProgressManager> finished;
  {
    NetworkScanner single(&config, "127.0.3.9", 80, "admin", {Protocol::WEBAPI, Protocol::IPAPI});
    scan(single);
    finished = single.progress();
    ASSERT_TRUE(finished->isDone());
  }
  EXPECT_TRUE(finished->isDone()) << "a finished scan stays done";

  std::shared_ptr<ProgressManager> running;
  {
    NetworkScanner subnet(&config, "127.0.4.*", 80, "admin", {Protocol::WEBAPI});
    subnet.startScan();
    running = subnet.progress();
  }
  EXPECT_TRUE(running->isAborted()) << "255 probes cannot be over yet";
}

// The subnets of a targets map, scanned in order: the command line stops at a subnet
// the scanner refuses and keeps a silent one as a target; the window passes over the
// refused one and drops the silent ones. An aborted scan leaves the targets as they were.
TEST(ExpandSubnets, EachFrontKeepsItsWay) {
  const uint16_t port = testing_support::freeLoopbackPort();
  sim::FleetSpec fleet;
  auto setup = testing_support::ringSpec(1, "127.0.3.5");
  setup.ipapi_port = port;
  setup.ipapi_key = "0000000000000000";  // the factory key, which the scan tries
  fleet.interfaces.push_back(setup);
  sim::Simulator simulator(fleet);
  simulator.start();
  testing_support::MemoryConfig config(Json{{"ipapi_port", port}, {"ipapi_timeout", 0.5}, {"webapi_timeout", 0.5}});
  ConnectionParams params;
  params.dontUse = {Protocol::WEBAPI};
  const TargetMap given{{"127.0.3.*", params}, {"127.0.6.*", params}, {"10.1.*.*", params}, {"127.0.7.*", params}};
  auto keys = [](const TargetMap& targets) {
    std::vector<std::string> list;
    for (const auto& [key, entry] : targets) list.push_back(key);
    return list;
  };
  auto finish = [](const std::string&, NetworkScanner& scanner) {
    scanner.progress()->waitForInit();
    while (scanner.progress()->isRunning()) std::this_thread::sleep_for(10ms);
    scanner.progress()->closeThreads();
    return scanner.progress()->isDone();
  };
  struct Case {
    const char* front;
    bool stop;
    bool drop;
    std::vector<std::string> expected;
  };
  for (const auto& c : std::vector<Case>{{"command line", true, false, {"127.0.6.*", "10.1.*.*", "127.0.7.*", "127.0.3.5"}},
                                         {"window", false, true, {"127.0.3.5"}}}) {
    TargetMap targets = given;
    EXPECT_TRUE(expandSubnets(&config, targets, SubnetRules{c.stop, c.drop}, finish)) << c.front;
    EXPECT_EQ(keys(targets), c.expected) << c.front;
    EXPECT_EQ(targets.at("127.0.3.5").dontUse, params.dontUse) << c.front;
  }
  TargetMap targets = given;
  auto abort = [](const std::string&, NetworkScanner& scanner) {
    scanner.abortScan();
    scanner.progress()->closeThreads();
    return false;
  };
  EXPECT_FALSE(expandSubnets(&config, targets, SubnetRules{false, true}, abort));
  EXPECT_EQ(keys(targets), keys(given));
}

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "dedar/devices/AbstractDevice.h"
#include "dedar/managers/ResetManager.h"
#include "sim/Simulator.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManualClock.h"
#include "tests/support/MemoryConfig.h"
#include "tests/support/SimFleet.h"

using namespace dedar;

namespace {

constexpr const char* kRingA = "127.0.0.41";  // units 1..3
constexpr const char* kRingB = "127.0.0.42";  // units 1..2

// Answers from a table per host (a reply when the host is not listed), counts the
// checks, and runs a hook at each one.
class ScriptedEcho : public EchoCheck {
 public:
  // The answer, the call number and the hook are taken under the lock, but the hook runs after it
  // is released. A hook may therefore call back into this object, or abort the task, without a
  // deadlock.
  EchoResult echo(const std::string& host) override {
    std::function<void(int)> hook;
    int call = 0;
    EchoResult result = EchoResult::reply();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      call = ++calls_;
      ++perHost_[host];
      auto found = answers_.find(host);
      if (found != answers_.end()) result = found->second;
      hook = hook_;
    }
    if (hook) hook(call);
    return result;
  }
  void answer(const std::string& host, EchoResult result) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[host] = std::move(result);
  }
  void onCall(std::function<void(int)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
  }
  // A host that was never checked gives 0, and the lookup adds it to the table.
  int calls(const std::string& host) {
    std::lock_guard<std::mutex> lock(mutex_);
    return perHost_[host];
  }

 private:
  // Guards all the fields below: checks can run on the task's thread while the test sets answers
  // or reads the counts.
  std::mutex mutex_;
  std::map<std::string, EchoResult> answers_;
  std::map<std::string, int> perHost_;
  std::function<void(int)> hook_;
  int calls_ = 0;
};

// The search goes on one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Two rings on one port; devices built directly, one shared communicator per ring.
class ResetAgainstSimulator : public ::testing::Test {
 protected:
  void SetUp() override {
    const uint16_t port = testing_support::freeLoopbackPort();
    simulator_ = std::make_unique<sim::Simulator>(testing_support::ringsOnOnePort({{kRingA, 3}, {kRingB, 2}}, port, 0.3));
    simulator_->start();
    config_ = std::make_unique<testing_support::MemoryConfig>(Json{{"ipapi_port", port}, {"ipapi_timeout", 0.2}});
    addRing(kRingA, 3);
    addRing(kRingB, 2);
  }

  void addRing(const std::string& ip, int count) {
    ConnectionParams params;
    params.ipapi_key = testing_support::kTestKey;
    params.dontUse = {Protocol::WEBAPI};
    auto communicator =
        std::make_shared<Communicator>(config_.get(), ip, params, std::vector<Protocol>{Protocol::IPAPI}, clock_);
    for (int unit = 1; unit <= count; ++unit) {
      auto device =
          makeDevice("Orvik", config_.get(), ip, static_cast<uint16_t>(unit), communicator, std::nullopt, clock_);
      device->setRingIndex(devices_.size());
      devices_.push_back(device);
    }
  }

  // (command, unit) of every write to rsboot, plain or broadcast, since the last call.
  // A broadcast gets no answer, so the simulator may take it in a little later: the
  // log is read until it holds what is expected or a short while has passed.
  std::vector<std::pair<int, uint32_t>> reboots(size_t ring, size_t expected = 0) {
    std::vector<std::pair<int, uint32_t>> seen;
    // With nothing expected, the log is watched for 50 ms, long enough to notice a stray command.
    // Otherwise up to 2 s are allowed, and the loop ends as soon as enough commands are seen.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(expected ? 2000 : 50);
    do {
      for (const auto& request : simulator_->ring(ring).takeRequests()) {
        const bool write = request.command == tkbus::CMD_WRITE[0] || request.command == tkbus::CMD_BRWRITE[0];
        // 400 is where rsboot starts. Requests for other registers are dropped here and, once
        // taken, are gone from the log.
        if (write && request.start == 400) seen.emplace_back(request.command, request.unit);
      }
      if (expected && seen.size() >= expected) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < until);
    return seen;
  }

  // An empty list stands for all devices of the fixture, so a manager without devices cannot be
  // made this way.
  std::unique_ptr<ResetManager> manager(std::vector<DevicePtr> devices = {}) {
    return std::make_unique<ResetManager>(config_.get(), devices.empty() ? devices_ : devices, clock_, echo_);
  }

  // Declared first and so destroyed last, because the communicators and devices below are given
  // this clock.
  testing_support::ManualClock clock_;
  std::shared_ptr<ScriptedEcho> echo_ = std::make_shared<ScriptedEcho>();
  std::unique_ptr<sim::Simulator> simulator_;
  std::unique_ptr<testing_support::MemoryConfig> config_;
  std::vector<DevicePtr> devices_;
};

constexpr int W = tkbus::CMD_WRITE[0];
constexpr int B = tkbus::CMD_BRWRITE[0];
using Sent = std::vector<std::pair<int, uint32_t>>;

}  // namespace

TEST(ResetUnitOrder, LastAddedFirstPastABreak) {
  testing_support::MemoryConfig config;
  auto offline = std::make_shared<Communicator>(&config, "127.0.0.41", std::nullopt, std::vector<Protocol>{});
  struct Case {
    std::optional<int64_t> ringStatus;
    std::vector<size_t> indexes;  // per device, in bundle order; unit = 10 + index
    std::vector<uint16_t> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {0, 1, 2, 3, 4}, {10, 11, 12, 13, 14}},
      {0, {0, 1, 2, 3, 4}, {10, 11, 12, 13, 14}},
      {-1, {0, 1, 2, 3, 4}, {10, 11, 12, 13, 14}},
      {2, {0, 1, 2, 3, 4}, {14, 13, 10, 11, 12}},
      {4, {0, 1, 2, 3, 4}, {10, 11, 12, 13, 14}},
      {1, {3, 0, 4, 1}, {14, 13, 10, 11}},
  };
  for (const auto& c : cases) {
    std::vector<DevicePtr> bundle;
    for (size_t index : c.indexes) {
      auto device = makeDevice("Kelvo", &config, "127.0.0.41", static_cast<uint16_t>(10 + index), offline);
      device->setRingIndex(index);
      bundle.push_back(device);
    }
    bundle.front()->load(true, c.ringStatus, std::nullopt);
    EXPECT_EQ(ResetManager::unitOrder(bundle), c.expected) << "ring_status " << c.ringStatus.value_or(-99);
  }
}

TEST_F(ResetAgainstSimulator, RebootOrderAfterABreakReachesTheSimulator) {
  devices_[0]->load(true, 1, std::nullopt);  // ring A open after index 1: unit 3 first
  manager()->reboot();
  EXPECT_EQ(reboots(0), (Sent{{W, 3}, {W, 1}, {W, 2}}));
  // No status was loaded for ring B, so the break in ring A must not affect its order.
  EXPECT_EQ(reboots(1), (Sent{{W, 1}, {W, 2}}));
}

TEST_F(ResetAgainstSimulator, UnitAndBroadcastRebootsInBothModes) {
  struct Case {
    bool broadcast;
    bool useNewSocket;
    Sent ringA, ringB;
    double wait;
  };
  // Without the new socket each command goes out three times and the wait doubles from 11 to 22 s.
  // The broadcast is addressed to unit 0 and reaches ring B without a command of its own there.
  const std::vector<Case> cases = {
      {false, true, {{W, 1}, {W, 2}, {W, 3}}, {{W, 1}, {W, 2}}, 11},
      {false, false, {{W, 1}, {W, 1}, {W, 1}, {W, 2}, {W, 2}, {W, 2}, {W, 3}, {W, 3}, {W, 3}},
       {{W, 1}, {W, 1}, {W, 1}, {W, 2}, {W, 2}, {W, 2}}, 22},
      // One broadcast frame, through the first reachable interface only.
      {true, true, {{B, 0}}, {}, 11},
      {true, false, {{B, 0}, {B, 0}, {B, 0}}, {}, 22},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.broadcast ? "broadcast" : "units") + (c.useNewSocket ? " normal" : " firmware"));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the previous case's reboots are over
    // Empties both logs, so that commands of the previous case are not counted in this one.
    reboots(0);
    reboots(1);
    testing_support::LogCapture log;
    auto reset = manager();
    const double start = clock_.now();
    reset->reboot(true, c.broadcast, c.useNewSocket);
    // Measured on the manual clock, so a wait of 22 s passes without taking 22 s of real time.
    const double waited = clock_.now() - start;
    EXPECT_EQ(reboots(0, c.ringA.size()), c.ringA);
    EXPECT_EQ(reboots(1, c.ringB.size()), c.ringB);
    EXPECT_TRUE(reset->progress()->isDone());
    EXPECT_EQ(reset->progress()->getStatus()->percentage, 100);
    EXPECT_GE(waited, c.wait);
    EXPECT_LT(waited, c.wait + 5);
    // Both interfaces answered the check after the wait.
    const std::string text = log.text();
    // Only the text after this marker is searched. Versions logged by the check before the reboot
    // would otherwise be counted as answers after it.
    const size_t after = text.find("ResetComm: Wait for reboot response check of communicators");
    ASSERT_NE(after, std::string::npos);
    EXPECT_EQ(occurrences(text.substr(after), "Boot of version 264"), 2u);
  }
}

TEST_F(ResetAgainstSimulator, WaitsThroughTheSimulatedDowntime) {
  // The power-down wait passes two hundred times faster than the clock says: long enough
  // for the simulator to take the broadcast in, far shorter than its downtime, so the
  // check after it meets the ring still rebooting and keeps trying until it answers.
  class FastClock : public testing_support::ManualClock {
   public:
    // Moves the manual clock by the full duration and really sleeps a two-hundredth of it, so 11 s
    // become 55 ms.
    void sleep(std::chrono::duration<double> duration) override {
      ManualClock::sleep(duration);
      std::this_thread::sleep_for(duration / 200);
    }
  } fast;
  testing_support::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  ResetManager(config_.get(), {devices_[0], devices_[1], devices_[2]}, fast, echo_).reboot(true, true);
  // Measured in real time: if the task had ended sooner, it could not have waited for the ring to
  // come back.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_EQ(reboots(0, 1), (Sent{{B, 0}}));
  const std::string text = log.text();
  const size_t after = text.find("ResetComm: Wait for reboot response check of communicators");
  ASSERT_NE(after, std::string::npos);
  // Each search starts where the last one hit, so the log must show the reboot wait, then the
  // failed read, then the answer, in this order.
  const size_t down = text.find("No valid FW version could be read", after);
  ASSERT_NE(down, std::string::npos) << "the ring was down after the reboot";
  EXPECT_NE(text.find("Boot of version 264", down), std::string::npos) << "and answered again";
}

TEST_F(ResetAgainstSimulator, ProgressCountsInterfacesAsCommandsGoOut) {
  auto reset = manager();
  std::vector<std::pair<int, bool>> seen;  // (percentage, running) at each check
  // The hook refers to local variables. That works because reboot(true) returns only after the
  // last check.
  echo_->onCall([&](int) {
    auto status = reset->progress()->getStatus();
    seen.emplace_back(status ? status->percentage : -1, reset->progress()->isRunning());
  });
  reset->reboot(true);
  // An interface counts once its commands are out: 100 % only after the last one's.
  EXPECT_EQ(seen, (std::vector<std::pair<int, bool>>{{0, true}, {50, true}, {100, true}, {100, true}}));
  EXPECT_TRUE(reset->progress()->isDone());
}

TEST_F(ResetAgainstSimulator, ASilentDeviceGetsNoRebootAndTheTaskStillEnds) {
  struct Case {
    bool broadcast;
    Sent ringA, ringB;
  };
  // Ring A is silent: unit commands go to ring B only, the broadcast goes through ring B.
  const std::vector<Case> cases = {{false, {}, {{W, 1}, {W, 2}}}, {true, {}, {{B, 0}}}};
  // No reply differs from an unavailable echo: the host counts as silent, and IPAPI is not asked
  // instead.
  echo_->answer(kRingA, EchoResult::noReply());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.broadcast ? "broadcast" : "units");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    reboots(0);
    reboots(1);
    // Both cases share one echo object whose counts keep growing, so only the difference belongs
    // to this case.
    const int before = echo_->calls(kRingA);
    testing_support::LogCapture log;
    auto reset = manager();
    reset->reboot(true, c.broadcast);
    // For ring A this expects nothing and so watches its log for the short 50 ms only.
    EXPECT_EQ(reboots(0, c.ringA.size()), c.ringA);
    EXPECT_EQ(reboots(1, c.ringB.size()), c.ringB);
    // A silent host uses up every retry twice, once in the check before the commands and once in
    // the one after the wait.
    EXPECT_EQ(echo_->calls(kRingA) - before, 2 * ResetManager::_MAX_REBOOT_RETRIES) << "before and after";
    EXPECT_TRUE(reset->progress()->isDone());
    EXPECT_NE(log.text().find(c.broadcast ? "No pre-broadcast reboot ping response in"
                                          : "No PDU response at individual reboot in"),
              std::string::npos);
  }
}

TEST_F(ResetAgainstSimulator, UnavailableEchoFallsBackToIpapiWithOneWarning) {
  // A third interface with nothing behind it: IPAPI finds no device there either.
  addRing("127.0.0.43", 1);
  const std::string why = "the ICMP datagram socket was refused: Permission denied";
  for (const char* ip : {kRingA, kRingB, "127.0.0.43"}) echo_->answer(ip, EchoResult::unavailable(why));
  testing_support::LogCapture log;
  auto reset = manager();
  reset->reboot(true);
  // Both rings answer over IPAPI, so they are rebooted just as if the echo had worked.
  EXPECT_EQ(reboots(0), (Sent{{W, 1}, {W, 2}, {W, 3}}));
  EXPECT_EQ(reboots(1), (Sent{{W, 1}, {W, 2}}));
  EXPECT_TRUE(reset->progress()->isDone());
  const std::string text = log.text();
  const std::string warning = "ICMP echo is unavailable (" + why + "); devices are checked over IPAPI instead";
  // Three interfaces are checked, before and after the reboot, yet the same cause is reported
  // once.
  EXPECT_EQ(occurrences(text, "ICMP echo is unavailable"), 1u) << text;
  EXPECT_NE(text.find("[warning] " + warning), std::string::npos) << text;
  // An unavailable echo is not worth repeating, so no retries are spent on it, in contrast to a
  // host that gives no reply.
  EXPECT_EQ(echo_->calls(kRingA), 2) << "one echo per check, then IPAPI";
  EXPECT_EQ(occurrences(text, "Rebooting individual units [1] at 127.0.0.43"), 1u);
  EXPECT_EQ(occurrences(text, "No PDU response at individual reboot in"), 1u) << "127.0.0.43 only";
}

TEST_F(ResetAgainstSimulator, AbortStopsTheRebootWhereItIs) {
  struct Case {
    int abortAtCheck;  // checks: A before, B before, A after, B after
    Sent ringA, ringB;
  };
  // Aborting at check 2 comes after ring A's commands went out and before ring B's. At check 3
  // both rings have theirs, and only the checks after the wait are cut short.
  const std::vector<Case> cases = {
      {1, {}, {}},
      {2, {{W, 1}, {W, 2}, {W, 3}}, {}},
      {3, {{W, 1}, {W, 2}, {W, 3}}, {{W, 1}, {W, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("abort at check " + std::to_string(c.abortAtCheck));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    reboots(0);
    reboots(1);
    // A new echo for each case, so that its call numbers start at 1 and can be compared with
    // abortAtCheck.
    auto echo = std::make_shared<ScriptedEcho>();
    ResetManager reset(config_.get(), devices_, clock_, echo);
    int checks = 0;
    echo->onCall([&](int call) {
      checks = call;
      // The abort comes from inside the check itself, which fixes the point in the sequence. An
      // abort from the test's thread could land anywhere.
      if (call == c.abortAtCheck) reset.progress()->abort();
    });
    reset.startReboot(true);
    reset.progress()->waitForInit();
    while (reset.progress()->isRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    reset.progress()->closeThreads();
    EXPECT_TRUE(reset.progress()->isAborted());
    EXPECT_FALSE(reset.progress()->isDone());
    EXPECT_EQ(checks, c.abortAtCheck) << "no check after the abort";
    EXPECT_EQ(reboots(0, c.ringA.size()), c.ringA);
    EXPECT_EQ(reboots(1, c.ringB.size()), c.ringB);
  }
}

TEST_F(ResetAgainstSimulator, ACheckOfAHostThatNeverAnswersEndsInItsTime) {
  // Ring A accepts connections and answers nothing in time; its client waits 5 s a read.
  auto communicator = devices_[0]->communicator();
  ASSERT_TRUE(communicator->ipapi());
  // Ten times the half second the check is given, so a check that trusted the client's own
  // time-out would overrun by far.
  communicator->ipapi()->setTimeout(5);
  simulator_->ring(0).setLatency(std::chrono::milliseconds(2000));
  // Empties the log, so that the count below covers this check only.
  simulator_->ring(0).takeRequests();
  // This test measures real time, so it needs the system clock. On the manual one the limit would
  // not pass by itself.
  ResetManager reset(config_.get(), devices_, Clock::system(), echo_);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(reset.verify_communication(*communicator, 0.5));
  const auto took = std::chrono::steady_clock::now() - start;
  simulator_->ring(0).setLatency(std::chrono::milliseconds(0));
  // Half a second of checking and at most one read's capped wait beyond it (not five
  // reads of five seconds each).
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  EXPECT_LE(simulator_->ring(0).takeRequests().size(), 2u);
  EXPECT_EQ(communicator->ipapi()->timeout(), 5) << "the client's own time-out comes back";
}

TEST_F(ResetAgainstSimulator, ResetConnectionsReconnectsAnInterface) {
  auto communicator = devices_[0]->communicator();
  auto before = communicator->ipapi();
  ASSERT_TRUE(before);
  manager()->resetConnections();
  EXPECT_NE(communicator->ipapi(), before) << "a new client";
  ASSERT_TRUE(communicator->ipapi());
  // The connection is already open after the reset, before any read could have opened it.
  EXPECT_TRUE(communicator->ipapi()->conn);
  // An open connection alone proves little, so a register is read through the new client as well.
  EXPECT_TRUE(communicator->read("idfwvs", Scope::Single, 1));
}

TEST(ResetIcmpEcho, LoopbackAnswersOrTheFacilityIsUnavailable) {
  IcmpEcho echo;
  EchoResult result = echo.echo("127.0.0.1");
  // Whether such a socket may be opened depends on the system's settings, so both outcomes pass. A
  // loopback address that gives no reply does not.
  if (result.kind == EchoResult::Kind::Unavailable) {
    EXPECT_NE(result.reason.find("ICMP datagram socket was refused"), std::string::npos) << result.reason;
  } else {
    EXPECT_EQ(result.kind, EchoResult::Kind::Reply) << "loopback never stays silent";
  }
  // A text that is no address counts as no reply, even where the facility itself is unavailable.
  EXPECT_EQ(echo.echo("not-an-address").kind, EchoResult::Kind::NoReply);
}


/*
 * Runs firmware updates from start to end against a simulator on loopback addresses, then checks
 * both what the library reports and what the simulated units received. The base fixture starts two
 * rings, makes one device per unit and gives devices and manager the same manual clock, so that
 * long waits pass in milliseconds. A typical test builds a plan, runs it, and compares the
 * progress lines with the headers, blocks, image and version recorded by the simulator. Faults are
 * set before the run they disturb, and the clock's hook acts in the middle of one, for example to
 * abort it. A derived fixture drives the same rings through the command-line command and checks
 * its JSON result and progress text.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "dedar/cli/FirmwareCommand.h"
#include "dedar/devices/AbstractDevice.h"
#include "dedar/firmware/FirmwareUpdateManager.h"
#include "dedar/firmware/FirmwareUpdater.h"
#include "sim/Simulator.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManualClock.h"
#include "tests/support/MemoryConfig.h"
#include "tests/support/SimFleet.h"

using namespace dedar;
using namespace std::chrono_literals;

namespace {

constexpr const char* kRingA = "127.0.0.51";  // units 1..3
constexpr const char* kRingB = "127.0.0.52";  // units 1..2
constexpr int kOld = 259;
// The simulated units start at kOld and images carry kNew by default. The progress labels and
// summaries below spell the versions out ("@260", "259->260"), so a change here has to be made
// there too.
constexpr int kNew = 260;

// Replies at once without sending anything, so no test depends on the host answering pings. It
// goes on replying after a test has stopped the simulator.
class AlwaysAnswers : public EchoCheck {
 public:
  EchoResult echo(const std::string&) override { return EchoResult::reply(); }
};

// The manual clock, with a hook at every sleep and a sliver of real time per simulated
// second: the simulator takes frames in on its own threads, and a session that ends at
// once after its last frame would reset the connection before the frame is read.
class HookClock : public testing_support::ManualClock {
 public:
  void sleep(std::chrono::duration<double> duration) override {
    // The hook is copied under the lock and called after its release. A hook may therefore take
    // long, or call sleep() or onSleep() itself, without blocking other sleeping threads or
    // deadlocking on this non-recursive mutex.
    std::function<void(double)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hook = hook_;
    }
    ManualClock::sleep(duration);
    // Dividing by 50 turns a simulated 5 s into a real 100 ms.
    std::this_thread::sleep_for(duration / kRealTimeShare);
    // The hook runs on the sleeping thread, which goes on only after the hook returns. An abort
    // made in a hook is therefore complete before that thread takes its next step.
    if (hook) hook(duration.count());
  }
  // The hook sees how long each sleep was.
  void onSleep(std::function<void(double)> hook) {
    // Passing nullptr removes the hook. A thread that has already copied the old one may still run
    // it afterwards, so whatever a hook captures has to live until the sleeping threads are done.
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
  }

 private:
  std::mutex mutex_;
  std::function<void(double)> hook_;
  static constexpr double kRealTimeShare = 50;  // 1 s passes as 20 ms
};

// A firmware image of the given size in a temporary folder, named as packaged images are.
class Image {
 public:
  Image(size_t size, int version = kNew) {
    char name[80];
    // The version is padded to four digits, so 260 becomes 0260. The file's bytes hold no version,
    // which is why the name must carry it. The two hexadecimal fields after it come back in
    // header() below.
    std::snprintf(name, sizeof name, "TKFW-%04d-0A1B2C3D-9F8E-231201000042_PL0042.bin", version);
    path_ = testing::TempDir() + "/" + name;
    bytes_.resize(size);
    // Each byte is 31 more than the one before, modulo 256: 7, 38, 69 and so on, with byte 9
    // wrapping from 286 to 30. The sequence starts again every 256 bytes, so the order of blocks
    // is checked by their recorded numbers and not by the image.
    for (size_t n = 0; n < size; ++n) bytes_[n] = static_cast<char>((n * 31 + 7) & 0xff);
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete before firmware() parses it.
    std::ofstream(path_, std::ios::binary) << bytes_;
  }
  // The file goes with the Image, while a Firmware obtained from it is a separate value that may
  // live longer.
  ~Image() { std::remove(path_.c_str()); }
  // The result is dereferenced directly, so the name built in the constructor must stay in a form
  // that parseFirmwareFile accepts.
  Firmware firmware() const { return *Helper::parseFirmwareFile(path_); }
  const std::string& bytes() const { return bytes_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string bytes_;
};

class FirmwareAgainstSimulator : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configuration holds a single ipapi_port, so both rings listen on the same port and
    // differ only in their loopback address.
    const uint16_t port = testing_support::freeLoopbackPort();
    auto fleet = testing_support::ringsOnOnePort({{kRingA, 3}, {kRingB, 2}}, port, 0.2);
    // The old version has to be in the fleet description before the simulator is built from it.
    for (auto& setup : fleet.interfaces) {
      for (auto& unit : setup.ring) unit.idfwvs = kOld;
    }
    simulator_ = std::make_unique<sim::Simulator>(fleet);
    simulator_->start();
    config_ = std::make_unique<testing_support::MemoryConfig>(Json{{"ipapi_port", port}, {"ipapi_timeout", 0.3}});
    addRing(kRingA, 3);
    addRing(kRingB, 2);
    manager_ = std::make_unique<FirmwareUpdateManager>(config_.get(), clock_, std::make_shared<AlwaysAnswers>());
    // The default is 22, as the FirmwareUpdateTimeout test shows; the short value keeps runs with
    // unanswered requests quick.
    manager_->setUpdateTimeout(0.3);
  }

  // All units of a ring share one communicator, so they also share its IPAPI time-out. Devices are
  // added in unit order, starting at 1, and device() relies on that: unit 1 is at index 0.
  void addRing(const std::string& ip, int count) {
    auto communicator = std::make_shared<Communicator>(config_.get(), ip, testing_support::ipapiOnly(),
                                                       std::vector<Protocol>{Protocol::IPAPI}, clock_);
    for (int unit = 1; unit <= count; ++unit) {
      devices_[ip].push_back(
          makeDevice("Kelvo", config_.get(), ip, static_cast<uint16_t>(unit), communicator, std::nullopt, clock_));
    }
  }

  DevicePtr device(const std::string& ip, int unit) { return devices_.at(ip).at(static_cast<size_t>(unit - 1)); }

  // The entry's `reaches` stays at its default here; a test that needs the units behind a
  // broadcast listed fills it in itself.
  static FirmwarePlanEntry entry(DevicePtr device, const Firmware& fw, bool broadcast, bool deep = false) {
    FirmwarePlanEntry planned;
    planned.device = std::move(device);
    planned.fw = fw;
    planned.broadcast = broadcast;
    planned.deep = deep;
    return planned;
  }

  // Runs the plan to its end (or until it stops running) and gives the progress map.
  FirmwareProgressMap run(const FirmwarePlan& plan) {
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_TRUE(manager_->startFirmwareUpgrade(plan));
    // The limit is real time: the manual clock moves with the update's own sleeps and could not
    // end the wait for one that hangs.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (manager_->isProgressRunning() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(manager_->isProgressRunning()) << "the update ends by itself";
    manager_->progress()->closeThreads();
    return manager_->progressMap();
  }

  // Rings are numbered in the order given in SetUp: 0 is ring A and 1 is ring B. Tests also read
  // the record of units that were sent nothing, and expect empty headers and blocks there.
  std::optional<sim::FirmwareUpload> upload(size_t ring, int unit) {
    return simulator_->ring(ring).firmwareUpload(testing_support::hwidOf(unit));
  }
  std::optional<Value> simVersion(size_t ring, int unit) {
    return simulator_->ring(ring).value(testing_support::hwidOf(unit), "idfwvs");
  }

  // Members are destroyed in reverse order: the manager goes first, and the clock, which the
  // devices and the manager use, goes last. Keep the clock ahead of whatever uses it.
  HookClock clock_;
  std::unique_ptr<sim::Simulator> simulator_;
  std::unique_ptr<testing_support::MemoryConfig> config_;
  std::map<std::string, std::vector<DevicePtr>> devices_;
  std::unique_ptr<FirmwareUpdateManager> manager_;
};

// Builds the expected header with the library's own encoder. The two fixed values are the
// hexadecimal fields of the file name made by Image, so the two places must agree.
std::string header(int version, uint16_t blocks, uint32_t size) {
  return FirmwareUpdater::headerBytes(static_cast<uint16_t>(version), 0x0A1B2C3D, 0x9F8E, blocks, size);
}

}  // namespace

TEST_F(FirmwareAgainstSimulator, IndividualUpdateSendsTheBlocksInOrder) {
  struct Case {
    bool deep;
    std::vector<uint16_t> blocks;
  };
  // 1000 bytes: four blocks; with three repeats the last one comes alone, three times.
  const std::vector<Case> cases = {
      {false, {0, 1, 2, 3}},
      {true, {0, 1, 2, 0, 1, 2, 0, 1, 2, 3, 3, 3}},
  };
  // With blocks of 256 bytes this is three full blocks and a last one of 232 bytes.
  Image image(1000);
  // Incremented before use, so the plain case updates unit 2 and the deep case unit 3. Unit 1 is
  // never addressed and shows that its neighbours stay untouched.
  int unit = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deep ? "deep" : "plain");
    ++unit;
    testing_support::LogCapture log;
    FirmwarePlan plan;
    plan[kRingA].devices.push_back(entry(device(kRingA, unit), image.firmware(), false, c.deep));
    // Manual time. The waits added up further down come to 83 s, which at a fiftieth take about
    // 1.7 real seconds.
    const double start = clock_.now();
    const auto lines = run(plan);
    // An individual update is listed under the unit's uid and the version; a broadcast is listed
    // under the ring's address and the version.
    const std::string label = *device(kRingA, unit)->getUid() + "@260";
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines.at(label), (FirmwareProgressLine{kNew, "Success", 100}));
    EXPECT_TRUE(manager_->progress()->isDone());

    auto record = upload(0, unit);
    ASSERT_TRUE(record);
    // The same header goes out three times, in the plain case and in the deep one, and announces 4
    // blocks and 1000 bytes.
    EXPECT_EQ(record->headers, std::vector<std::string>(3, header(kNew, 4, 1000)));
    EXPECT_EQ(record->blocks, c.blocks);
    EXPECT_EQ(record->image, image.bytes());
    EXPECT_EQ(simVersion(0, unit), Value(kNew));
    EXPECT_EQ(upload(0, 1)->blocks, std::vector<uint16_t>{}) << "only the addressed unit";
    EXPECT_EQ(simVersion(0, 1), Value(kOld));
    // Header pauses, erase, the last block's pause, verification, the reboot, reconnecting.
    EXPECT_GE(clock_.now() - start, 3 + 14 + 6 + 35 + 22 + 3);
    EXPECT_EQ(device(kRingA, unit)->communicator()->ipapi()->timeout(), 0.3) << "the time-out is back";
    const std::string text = log.text();
    // The log prints the header fields in decimal: 169552957 is 0x0A1B2C3D and 40846 is 0x9F8E,
    // followed by the number of blocks and the size.
    EXPECT_NE(text.find("Writing header: 260 169552957 40846 4 1000"), std::string::npos) << text;
    EXPECT_NE(text.find("0 Success."), std::string::npos);
  }
}

TEST_F(FirmwareAgainstSimulator, BroadcastAndIndividualUpdatesOfTwoRings) {
  Image image(600);  // three blocks
  FirmwarePlan plan;
  // One entry stands for the whole ring, whichever unit it names. As `reaches` is not filled in,
  // the ring gets a single line under its address, which makes two lines for the whole plan.
  plan[kRingA].devices.push_back(entry(device(kRingA, 2), image.firmware(), true));
  plan[kRingB].devices.push_back(entry(device(kRingB, 1), image.firmware(), false));
  const auto lines = run(plan);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines.begin()->first, std::string(kRingA) + "@260");
  // A finished broadcast ends as "Done", an individual update as "Success".
  EXPECT_EQ(lines.at(std::string(kRingA) + "@260"), (FirmwareProgressLine{kNew, "Done", 100}));
  EXPECT_EQ(lines.at(*device(kRingB, 1)->getUid() + "@260"), (FirmwareProgressLine{kNew, "Success", 100}));
  EXPECT_TRUE(manager_->progress()->isDone());

  // The broadcast reached the whole ring: three dummy headers, then the header three
  // times. Each group comes in a session of its own, and the simulator serves
  // connections on threads of their own, so only the order within a group is certain.
  auto split = [](const std::vector<std::string>& headers) {
    std::pair<std::vector<std::string>, std::vector<std::string>> groups;
    // A dummy header has version 0, so its first two bytes are zero, while 260 is 0x0104 and has
    // no zero byte. The count constructor is needed because a string made from a literal would
    // stop at the first zero. The order inside each group is kept.
    for (const auto& h : headers) (h.substr(0, 2) == std::string(2, '\0') ? groups.first : groups.second).push_back(h);
    return groups;
  };
  const std::vector<std::string> dummies = {header(0, 3, 3), header(0, 2, 3), header(0, 1, 3)};
  for (int unit = 1; unit <= 3; ++unit) {
    SCOPED_TRACE("ring A unit " + std::to_string(unit));
    auto record = upload(0, unit);
    EXPECT_EQ(split(record->headers).first, dummies);
    EXPECT_EQ(split(record->headers).second, std::vector<std::string>(3, header(kNew, 3, 600)));
    EXPECT_EQ(record->blocks, (std::vector<uint16_t>{0, 1, 2}));
    EXPECT_EQ(record->image, image.bytes());
    EXPECT_EQ(simVersion(0, unit), Value(kNew));
  }
  // Ring B got an individual update, so only its unit 1 moves to the new version.
  EXPECT_EQ(simVersion(1, 1), Value(kNew));
  EXPECT_EQ(simVersion(1, 2), Value(kOld));
}

TEST_F(FirmwareAgainstSimulator, EveryUnitGetsTheImageAsReadAtTheStart) {
  Image image(600);
  FirmwarePlan plan;
  for (int unit = 1; unit <= 3; ++unit) plan[kRingA].devices.push_back(entry(device(kRingA, unit), image.firmware(), false));
  std::atomic<bool> replaced{false};
  // The file is replaced (same name and size) as soon as the update waits for anything.
  clock_.onSleep([&](double) {
    // The exchange lets only the first sleeping thread replace the file, however many threads
    // reach the hook.
    if (!replaced.exchange(true))
      std::ofstream(image.path(), std::ios::binary | std::ios::trunc) << std::string(600, 'X');
  });
  const auto lines = run(plan);
  // The hook refers to locals of this test, while the clock belongs to the fixture and outlives
  // them, so it is taken out before they go.
  clock_.onSleep(nullptr);
  // Without this check the test would also pass if the file had never been replaced.
  ASSERT_TRUE(replaced);
  for (int unit = 1; unit <= 3; ++unit) {
    SCOPED_TRACE(unit);
    EXPECT_EQ(lines.at(*device(kRingA, unit)->getUid() + "@260").status, "Success");
    EXPECT_EQ(upload(0, unit)->image, image.bytes());
  }
}

TEST_F(FirmwareAgainstSimulator, AnIncompleteUploadKeepsTheOldVersion) {
  Image image(1000);
  simulator_->ring(0).setFirmwareFaults({1, std::nullopt, std::nullopt});  // block 1 never kept
  FirmwarePlan plan;
  plan[kRingA].devices.push_back(entry(device(kRingA, 1), image.firmware(), false));
  const auto lines = run(plan);
  // The percentage is 100 although the update failed: it tells how far the entry got, and the
  // status tells how it ended.
  EXPECT_EQ(lines.at(*device(kRingA, 1)->getUid() + "@260"), (FirmwareProgressLine{kNew, "Update or reboot failed", 100}));
  EXPECT_EQ(simVersion(0, 1), Value(kOld));
  EXPECT_EQ(upload(0, 1)->incomplete, 1);
  EXPECT_FALSE(upload(0, 1)->installed);
}

// Notes the clock when the library logs a line that holds the given text.
class ClockAtLog : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // The clock is kept by reference, so it must outlive this sink.
  ClockAtLog(const dedar::Clock& clock, std::string text) : clock_(clock), text_(std::move(text)) {}
  // A negative value means that no matching line has been logged yet.
  std::optional<double> at() const { return at_.load() < 0 ? std::nullopt : std::optional<double>(at_.load()); }

 protected:
  // The payload is a view without a terminating zero, so the string is built from pointer and
  // length. Each matching line overwrites the time, so the last match counts.
  void sink_it_(const spdlog::details::log_msg& message) override {
    if (std::string(message.payload.data(), message.payload.size()).find(text_) != std::string::npos)
      at_.store(clock_.now());
  }
  void flush_() override {}

 private:
  const dedar::Clock& clock_;
  std::string text_;
  // Atomic because the update's threads log while the test reads the value from its own thread.
  std::atomic<double> at_{-1};
};

TEST_F(FirmwareAgainstSimulator, ARingThatLosesPowerAfterTheBroadcastEndsItsCheckInTheWait) {
  // The ring goes away right after the last block: every version read is refused at
  // once. The check still gives the units the whole wait to come back, and ends there.
  Image image(600);
  FirmwarePlan plan;
  auto broadcast = entry(device(kRingA, 1), image.firmware(), true);
  // With the reached units listed, each of them gets a progress line of its own beside the one of
  // the ring.
  broadcast.reaches = devices_.at(kRingA);
  plan[kRingA].devices.push_back(broadcast);
  std::atomic<double> ended{-1};
  // Stopping the simulator at "FW verification" takes the ring away once its blocks are out. Every
  // final status stores the time again, so `ended` holds the moment of the last one.
  manager_->setProgressListener([this, &ended](const std::string&, const FirmwareProgressLine& line) {
    if (line.status == "FW verification") simulator_->stop();
    if (line.status == "Unknown" || line.status == "Done" || line.status == "Update or reboot failed")
      ended.store(clock_.now());
  });
  auto stamp = std::make_shared<ClockAtLog>(clock_, "Checking the firmware version of 3 units");
  auto previous = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>("stamp", stamp);
  // A new logger starts at level info, which would drop the awaited line if the library logs it at
  // a lower level.
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(logger);
  const auto lines = run(plan);
  // The logger is put back before the assertions: a failing ASSERT returns from the test at once
  // and would leave it in place for the tests that follow.
  spdlog::set_default_logger(previous);

  EXPECT_EQ(lines.at(std::string(kRingA) + "@260").status, "Unknown");
  for (int unit = 1; unit <= 3; ++unit)
    EXPECT_EQ(lines.at(*device(kRingA, unit)->getUid() + "@260").status, "Unknown") << unit;
  ASSERT_TRUE(stamp->at()) << "the check started";
  const double took = ended.load() - *stamp->at();
  EXPECT_GE(took, FirmwareUpdater::_FW_VER_RECEIVE_WAIT);
  // A poll that begins just before the wait is over may still run its delay, so the check may end
  // up to one poll delay late.
  EXPECT_LE(took, FirmwareUpdater::_FW_VER_RECEIVE_WAIT + FirmwareUpdater::_POLL_DELAY_S);
}

TEST_F(FirmwareAgainstSimulator, ALostConnectionFailsTheInterfaceAndTheUpdateEnds) {
  Image image(40 * 256);
  for (bool broadcast : {true, false}) {
    SCOPED_TRACE(broadcast ? "broadcast" : "individual");
    // The faults are set again for each pass. This test uses the second slot, for the lost
    // connection; the first is used above for a block that is not kept, and the third below for a
    // unit that falls silent.
    simulator_->ring(0).setFirmwareFaults({std::nullopt, 3, std::nullopt});
    // The record of unit 2 keeps its headers from one pass to the next, so the test compares the
    // increase. A broadcast adds six: three dummies and the real header three times.
    const size_t headersBefore = upload(0, 2)->headers.size();
    FirmwarePlan plan;
    plan[kRingA].devices.push_back(entry(device(kRingA, 1), image.firmware(), broadcast));
    // The temporary Image removes its file at the end of this statement. This entry waits behind
    // the first on the same ring and is failed together with it.
    plan[kRingA].devices.push_back(entry(device(kRingA, 2), Image(300, 261).firmware(), false));
    const auto lines = run(plan);
    EXPECT_TRUE(manager_->progress()->isDone()) << "every entry counted";
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& [label, line] : lines) EXPECT_EQ(line.status, "IPAPI error") << label;
    EXPECT_LT(upload(0, 1)->blocks.size(), 40u);
    // A broadcast reaches unit 2 as well; its own update is never tried.
    EXPECT_EQ(upload(0, 2)->headers.size() - headersBefore, broadcast ? 6u : 0u);
    EXPECT_EQ(simVersion(0, 1), Value(kOld));
  }
}

TEST_F(FirmwareAgainstSimulator, AbortDuringTheEraseWait) {
  Image image(1000);
  FirmwarePlan plan;
  plan[kRingA].devices.push_back(entry(device(kRingA, 1), image.firmware(), false));
  plan[kRingA].devices.push_back(entry(device(kRingA, 2), image.firmware(), false));
  plan[kRingB].devices.push_back(entry(device(kRingB, 1), image.firmware(), false));
  std::atomic<bool> aborting{false}, aborted{false};
  std::atomic<double> timeoutDuringUpdate{0};
  const std::string first = *device(kRingA, 1)->getUid() + "@260";
  // The manager's own pointer: threads still sleeping while it is destroyed see it alive.
  FirmwareUpdateManager* manager = manager_.get();
  // unique_ptr::reset() clears manager_ before it deletes the object, so a hook that runs during
  // the reset below needs the raw pointer.
  clock_.onSleep([&, manager](double) {
    auto lines = manager->progressMap();
    auto line = lines.find(first);
    // Two flags are needed: `aborting` lets only one thread call abortAll(), and `aborted` tells
    // the test's thread that the call has returned.
    if (line != lines.end() && line->second.status == "Erasing flash" && !aborting.exchange(true)) {
      timeoutDuringUpdate = device(kRingA, 1)->communicator()->ipapi()->timeout();
      manager->abortAll();
      aborted = true;
    }
  });
  ASSERT_TRUE(manager_->startFirmwareUpgrade(plan));
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!aborted && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(aborted);
  // The abort covers the whole plan: the entry in its erase wait, the one behind it, and the one
  // on the other ring.
  for (const auto& [label, line] : manager_->progressMap()) EXPECT_EQ(line.status, "Aborted") << label;
  manager_.reset();  // joins every thread
  clock_.onSleep(nullptr);
  EXPECT_EQ(timeoutDuringUpdate, 0.3);
  EXPECT_EQ(upload(0, 1)->blocks, std::vector<uint16_t>{}) << "no block after the abort";
  EXPECT_EQ(upload(0, 2)->headers.size(), 0u);
  EXPECT_EQ(simVersion(0, 1), Value(kOld));
}

// Once the last block is out the unit holds a complete image that installs at its next
// reboot: an abort lets that entry finish and report, and stops only what has not started.
TEST_F(FirmwareAgainstSimulator, AnAbortAfterTheLastBlockLetsTheEntryFinish) {
  struct Case {
    const char* name;
    std::function<bool(const FirmwareProgressLine& line, double slept)> abortWhen;
    std::string status;  // of the entry running at the abort
    int version;         // the unit's afterwards
  };
  const std::vector<Case> cases = {
      {"during the block transfer", [](const auto& line, double) { return line.status == "Writing FW"; }, "Aborted",
       kOld},
      {"during the pause before the last block",
       [](const auto& line, double slept) {
         // Exact comparison of the doubles works because the hook gets the very length that was
         // passed to sleep(), with no arithmetic in between.
         return line.status == "Writing FW" && slept == FirmwareUpdater::WAIT_BEFORE_LAST_BLOCK_S;
       },
       "Success", kNew},
      {"during the verification wait", [](const auto& line, double) { return line.status == "FW verification"; },
       "Success", kNew},
  };
  int unit = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A unit not updated before each time, and another one of ring A waiting behind it.
    ++unit;
    // Gives 2, 3 and 1 for units 1, 2 and 3.
    const int next = unit % 3 + 1;
    Image image(1000);
    // Every case aborts its manager, so each gets a new one, which needs the short time-out set
    // again.
    manager_ = std::make_unique<FirmwareUpdateManager>(config_.get(), clock_, std::make_shared<AlwaysAnswers>());
    manager_->setUpdateTimeout(0.3);
    FirmwarePlan plan;
    // Deep: the first blocks are paced by the clock (a unit that answers is not waited for).
    plan[kRingA].devices.push_back(entry(device(kRingA, unit), image.firmware(), false, true));
    plan[kRingA].devices.push_back(entry(device(kRingA, next), image.firmware(), false, true));
    const std::string first = *device(kRingA, unit)->getUid() + "@260";
    const std::string second = *device(kRingA, next)->getUid() + "@260";
    // In the third case the next unit is unit 1, which received headers in the first case. Only an
    // unchanged count shows that it was not started again.
    const size_t headersBefore = upload(0, next)->headers.size();
    std::atomic<bool> aborted{false};
    FirmwareUpdateManager* manager = manager_.get();
    clock_.onSleep([&, manager](double slept) {
      auto lines = manager->progressMap();
      auto line = lines.find(first);
      // The flag is exchanged last, so it is set only by a sleep that meets the case's condition,
      // and abortAll() is called once.
      if (line != lines.end() && c.abortWhen(line->second, slept) && !aborted.exchange(true)) manager->abortAll();
    });
    ASSERT_TRUE(manager_->startFirmwareUpgrade(plan));
    const auto until = std::chrono::steady_clock::now() + 60s;
    // After the abort the running entry may still have its verification and reboot to go through,
    // so the loop waits for the threads to end and not just for the abort.
    while (!(aborted && manager_->threadsEnded()) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    clock_.onSleep(nullptr);
    ASSERT_TRUE(aborted);
    ASSERT_TRUE(manager_->threadsEnded());
    const auto lines = manager_->progressMap();
    EXPECT_EQ(lines.at(first).status, c.status);
    EXPECT_EQ(lines.at(second).status, "Aborted");
    EXPECT_EQ(simVersion(0, unit), Value(c.version));
    EXPECT_EQ(upload(0, next)->headers.size(), headersBefore) << "the next entry never starts";
    EXPECT_TRUE(manager_->isProgressAborted());
    manager_.reset();
  }
}

TEST_F(FirmwareAgainstSimulator, ASilentUnitFailsItsTransfer) {
  testing_support::LogCapture log;
  // 400 blocks. The image must be long enough for the unanswered blocks to reach
  // MAX_UNANSWERED_BLOCKS before the upload is over.
  Image image(400 * 256);
  simulator_->ring(0).setFirmwareFaults({std::nullopt, std::nullopt, 10});
  FirmwarePlan plan;
  plan[kRingA].devices.push_back(entry(device(kRingA, 1), image.firmware(), false));
  plan[kRingA].devices.push_back(entry(device(kRingA, 2), Image(300, 261).firmware(), false));
  const auto lines = run(plan);
  EXPECT_TRUE(manager_->progress()->isDone()) << "every entry counted";
  for (const auto& [label, line] : lines) EXPECT_EQ(line.status, "IPAPI error") << label;
  const std::string expected =
      "No response to " + std::to_string(FirmwareUpdater::MAX_UNANSWERED_BLOCKS) + " blocks in a row";
  EXPECT_NE(log.text().find(expected), std::string::npos) << log.text();
  EXPECT_EQ(simVersion(0, 1), Value(kOld));
}

TEST_F(FirmwareAgainstSimulator, AnInterfaceWithoutIpapiIsReportedAndCounted) {
  Image image(300);
  // A communicator without any protocol, so its interface offers no IPAPI to update through.
  auto offline = std::make_shared<Communicator>(config_.get(), "127.0.0.59", std::nullopt, std::vector<Protocol>{});
  auto silent = makeDevice("Kelvo", config_.get(), "127.0.0.59", 1, offline, std::nullopt, clock_);
  FirmwarePlan plan;
  plan["127.0.0.59"].devices.push_back(entry(silent, image.firmware(), true));
  plan[kRingB].devices.push_back(entry(device(kRingB, 2), image.firmware(), false));
  const auto lines = run(plan);
  EXPECT_TRUE(manager_->progress()->isDone());
  // This entry never starts, hence 0 percent, but it counts as done; otherwise isDone() would stay
  // false. The other interface is updated as usual.
  EXPECT_EQ(lines.at("127.0.0.59@260"), (FirmwareProgressLine{kNew, "Error: No IPAPI, is IPAPI logged in?", 0}));
  EXPECT_EQ(lines.at(*device(kRingB, 2)->getUid() + "@260").status, "Success");
}

TEST(FirmwareUpdateTimeout, TheProductRaisesItToTwentyTwoSeconds) {
  testing_support::MemoryConfig config;
  EXPECT_EQ(FirmwareUpdateManager(&config).updateTimeout(), 22);
}

// dedar --firmware: the devices of the targets are the selection.
class FirmwareCommandLine : public FirmwareAgainstSimulator {
 protected:
  void SetUp() override {
    FirmwareAgainstSimulator::SetUp();
    // Ring B's unit 2 needs 258 first: no broadcast may reach it.
    simulator_->ring(1).setValue(testing_support::hwidOf(2), "idfwvs", Value(255));
  }

  // Ordered by address and then by unit. The command gets this list beside the selection, so it
  // can also report units that were not selected but share a ring with a target.
  std::vector<DevicePtr> all() const {
    std::vector<DevicePtr> devices;
    for (const auto& [ip, ring] : devices_) devices.insert(devices.end(), ring.begin(), ring.end());
    return devices;
  }

  // Runs the command with its progress written to a temporary file, then keeps that text in
  // progress_, which holds the latest run only. It hides the run() of the base fixture, which
  // takes a plan. An empty `abort` means that the run is never asked to stop.
  Json run(const Image& image, const std::vector<DevicePtr>& selection, bool noBroadcast, bool dryRun,
           cli::FirmwareCommand::AbortRequested abort = {}) {
    std::FILE* progress = std::tmpfile();
    cli::FirmwareCommand command(config_.get(), clock_, std::make_shared<AlwaysAnswers>());
    command.setUpdateTimeout(0.3);
    Json result = command.run({image.firmware(), noBroadcast, dryRun}, selection, all(), {}, progress, abort);
    // C requires repositioning between writing and reading the same stream; this also takes the
    // reading back to the start.
    std::rewind(progress);
    char buffer[4096];
    progress_.clear();
    while (size_t n = std::fread(buffer, 1, sizeof buffer, progress)) progress_.append(buffer, n);
    std::fclose(progress);
    return result;
  }

  // uid -> "kind/note-or-empty" of a dry run, or "status before->after" of an update.
  static std::map<std::string, std::string> summary(const Json& result) {
    std::map<std::string, std::string> lines;
    for (const auto& [uid, row] : result["data"].items()) {
      // Only the rows of a dry run have a "kind"; the rows of an update carry a status and the
      // versions before and after, giving for example "Success 259->260".
      if (row.contains("kind")) {
        lines[uid] = row["kind"].get<std::string>() + (row["note"].get<std::string>().empty() ? "" : " (note)");
      } else {
        lines[uid] = row["status"].get<std::string>() + " " + row["before"].dump() + "->" + row["after"].dump();
      }
    }
    return lines;
  }

  // Adds up the headers of all five units, so that zero means that no unit was written to.
  size_t headersSent() {
    size_t count = 0;
    for (size_t ring = 0; ring < 2; ++ring) {
      for (int unit = 1; unit <= (ring == 0 ? 3 : 2); ++unit) count += upload(ring, unit)->headers.size();
    }
    return count;
  }

  std::string progress_;
};

TEST_F(FirmwareCommandLine, ADryRunListsThePlanAndSendsNothing) {
  struct Case {
    bool noBroadcast;
    std::map<std::string, std::string> plan;
  };
  // Ring B's unit 2 is at 255 and cannot take the image, so its ring gets no broadcast and unit 1
  // is planned alone. In ring A one unit leads the broadcast and the other two are collateral,
  // unless broadcasts are turned off.
  const std::vector<Case> cases = {
      {false,
       {{"127.0.0.51#1", "broadcast master (note)"},
        {"127.0.0.51#2", "collateral (note)"},
        {"127.0.0.51#3", "collateral (note)"},
        {"127.0.0.52#1", "individual (note)"},  // the note says which unit stops the broadcast
        {"127.0.0.52#2", "incompatible (note)"}}},
      {true,
       {{"127.0.0.51#1", "individual (note)"},
        {"127.0.0.51#2", "individual (note)"},
        {"127.0.0.51#3", "individual (note)"},
        {"127.0.0.52#1", "individual (note)"},
        {"127.0.0.52#2", "incompatible (note)"}}},
  };
  Image image(600);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.noBroadcast ? "--no-broadcast" : "default");
    const Json result = run(image, all(), c.noBroadcast, true);
    EXPECT_EQ(result["status"], "ok");
    EXPECT_EQ(summary(result), c.plan);
    EXPECT_EQ(result["data"]["127.0.0.52#2"]["current"], 255);
    EXPECT_EQ(result["data"]["127.0.0.52#2"]["target"], kNew);
    EXPECT_EQ(headersSent(), 0u);
    EXPECT_EQ(progress_, "");
  }
  // A hybrid ring master goes alone, and says so.
  device(kRingA, 1)->storeGroup("ethernet", {{"ethmod", Value(0)}});
  const Json master = run(image, {device(kRingA, 1)}, false, true);
  EXPECT_EQ(summary(master), (std::map<std::string, std::string>{{"127.0.0.51#1", "individual (note)"}}));
  EXPECT_NE(master["data"]["127.0.0.51#1"]["note"].get<std::string>().find("hybrid ring master"), std::string::npos);
}

// A unit that missed a block of the broadcast keeps its old version: it ends failed, in
// a line of its own and in the result, while its neighbours are done.
TEST_F(FirmwareCommandLine, AUnitTheBroadcastMissedEndsFailed) {
  Image image(600);  // three blocks
  // This fault is bound to one unit, so the same broadcast reaches units 1 and 2 in full.
  simulator_->ring(0).setUnitDropsBlock(testing_support::hwidOf(3), 1);
  // Only unit 1 is selected; units 2 and 3 appear in the result because the broadcast reaches
  // them.
  const Json result = run(image, {device(kRingA, 1)}, false, false);
  EXPECT_EQ(summary(result), (std::map<std::string, std::string>{{"127.0.0.51#1", "Done 259->260"},
                                                                 {"127.0.0.51#2", "Done 259->260"},
                                                                 {"127.0.0.51#3", "Update or reboot failed 259->259"}}));
  EXPECT_EQ(result["status"], "fail");
  EXPECT_EQ(result["message"], "Not at the target firmware after the update: 127.0.0.51#3.");
  EXPECT_NE(progress_.find("127.0.0.51#3 260: Update or reboot failed\n"), std::string::npos) << progress_;
  // One failed unit also makes the line of the whole ring end as failed.
  EXPECT_NE(progress_.find("127.0.0.51 260: Update or reboot failed\n"), std::string::npos) << progress_;
}

TEST_F(FirmwareCommandLine, ABroadcastAndAnIndividualUpdate) {
  Image image(600);  // three blocks
  // Ring A's first unit alone is a target: its neighbours are updated with it.
  const Json result = run(image, {device(kRingA, 1), device(kRingB, 1), device(kRingB, 2)}, false, false);
  EXPECT_EQ(summary(result), (std::map<std::string, std::string>{{"127.0.0.51#1", "Done 259->260"},
                                                                 {"127.0.0.51#2", "Done 259->260"},
                                                                 {"127.0.0.51#3", "Done 259->260"},
                                                                 {"127.0.0.52#1", "Success 259->260"},
                                                                 {"127.0.0.52#2", "Not updated 255->255"}}));
  for (int unit = 1; unit <= 3; ++unit) EXPECT_EQ(upload(0, unit)->image, image.bytes()) << unit;
  EXPECT_EQ(upload(1, 1)->blocks, (std::vector<uint16_t>{0, 1, 2}));
  EXPECT_EQ(upload(1, 1)->image, image.bytes());
  EXPECT_EQ(upload(1, 2)->headers.size(), 0u) << "no broadcast reaches the unit that needs 258 first";
  EXPECT_EQ(simVersion(1, 2), Value(255));
  // One line per change of an update's status, with the percentage while blocks go out.
  EXPECT_NE(progress_.find("127.0.0.51 260: Writing header\n"), std::string::npos) << progress_;
  EXPECT_NE(progress_.find("127.0.0.52#1 260: Writing FW 50%\n"), std::string::npos) << progress_;
  EXPECT_NE(progress_.find("127.0.0.52#1 260: Success\n"), std::string::npos) << progress_;
  // This text would appear only if the same status were printed twice in a row for ring A.
  EXPECT_EQ(progress_.find("Writing header\n127.0.0.51 260: Writing header\n"), std::string::npos) << "no repeats";
  EXPECT_EQ(progress_.find("Queued"), std::string::npos);
}

TEST_F(FirmwareCommandLine, AnAbortStopsWhatHasNotSentItsLastBlock) {
  Image image(600);
  // Ring A is told to stop once its last block is out; ring B has not started by then.
  std::atomic<bool> lastBlockOut{false};
  clock_.onSleep([this, &lastBlockOut](double) {
    auto record = upload(0, 1);
    // Three blocks are numbered 0 to 2, so a record that ends with 2 means that the last block has
    // arrived. The hook looks at every sleep, and the command learns of it through the abort
    // callback.
    if (record && !record->blocks.empty() && record->blocks.back() == 2) lastBlockOut = true;
  });
  // Without broadcasts the three units are updated one after the other, so units 2 and 3 are still
  // waiting when unit 1 has its last block.
  const Json result = run(image, {device(kRingA, 1), device(kRingA, 2), device(kRingA, 3)}, true, false,
                          [&lastBlockOut] { return lastBlockOut.load(); });
  clock_.onSleep(nullptr);
  EXPECT_EQ(result["aborted"], true);
  EXPECT_EQ(result["status"], "fail") << "an aborted run is no success";
  // Unit 1 is not named, since its image was complete and it was allowed to finish.
  EXPECT_EQ(result["message"], "The update was aborted; not updated: 127.0.0.51#2, 127.0.0.51#3.");
  const auto lines = summary(result);
  EXPECT_EQ(lines.at("127.0.0.51#1"), "Success 259->260") << "the complete image is installed and reported";
  EXPECT_EQ(lines.at("127.0.0.51#2"), "Aborted 259->259");
  EXPECT_EQ(lines.at("127.0.0.51#3"), "Aborted 259->259");
  EXPECT_EQ(upload(0, 2)->headers.size(), 0u);
  EXPECT_NE(progress_.find("Aborting"), std::string::npos) << progress_;
}

/*
 * Checks the planning of firmware updates and the handling of image files, without any device on
 * the network. A Ring supplies devices answering from their caches; firmwarePlanFor makes a plan
 * from the selected ones, the test fills in firmware and broadcast as an operator would, and
 * FirmwareUpdateScheme prepares the plan and then filters it down to the updates to run. Preparing
 * must be repeatable, since it runs again after changes. The later tests cover image names,
 * splitting into blocks, the header's byte layout, refused files, and when and with how many
 * threads the manager starts.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "dedar/devices/AbstractDevice.h"
#include "dedar/firmware/FirmwareUpdateManager.h"
#include "dedar/firmware/FirmwareUpdateScheme.h"
#include "dedar/firmware/FirmwareUpdater.h"
#include "tests/support/MemoryConfig.h"

using namespace dedar;

namespace {

struct Unit {
  const char* kind;
  uint16_t unit;
  std::optional<int64_t> version;  // absent: not readable
  int64_t ethmod;                  // 0, 5, 13, 21: hybrid master
};

// Devices answering from their caches alone, as after a load.
class Ring {
 public:
  Ring(const std::string& ip, const std::vector<Unit>& units) {
    // One communicator without protocols serves the whole ring, so a value absent from the caches
    // stays unreadable.
    auto offline = std::make_shared<Communicator>(&config_, ip, std::nullopt, std::vector<Protocol>{});
    for (const auto& u : units) {
      auto device = makeDevice(u.kind, &config_, ip, u.unit, offline);
      RegisterValues identification;
      // An unknown version is left out, not stored as 0, because the planner treats the two
      // differently.
      if (u.version) identification["idfwvs"] = Value(*u.version);
      // The last digit of the address goes into the chip id, so units with the same number on two
      // rings do not look like the same device.
      identification["idchip"] = Value(Value::List{Value(int64_t{u.unit}), Value(int64_t{7}), Value(int64_t{ip.back() - '0'})});
      RegisterCache cache{{"identification", {0, identification}},
                          {"ethernet", {0, RegisterValues{{"ethmod", Value(u.ethmod)}}}},
                          {"portal", {0, RegisterValues{{"idfwvs", Value(Portal::FIRMWARE)}}}}};
      // Expiry is switched off so that the loaded entries keep being served whatever their age.
      device->setCacheExpire(-1);
      // The first argument is true for the first unit listed, so the order of units in a test
      // matters.
      device->load(u.unit == units.front().unit, std::nullopt, cache);
      devices_[u.unit] = device;
      all_.push_back(device);
    }
  }
  // at() throws for a unit that is not on the ring, so a typing error in a test does not quietly
  // add a null device.
  DevicePtr operator[](uint16_t unit) const { return devices_.at(unit); }
  const std::vector<DevicePtr>& all() const { return all_; }

 private:
  // Declared first and therefore destroyed last, because the devices below hold its address.
  testing_support::MemoryConfig config_;
  std::map<uint16_t, DevicePtr> devices_;
  std::vector<DevicePtr> all_;
};

// The version is padded to four digits, 260 becoming 0260, as the file name format requires.
Firmware firmware(int version) {
  char name[64];
  std::snprintf(name, sizeof name, "/fw/TKFW-%04d-0A1B2C3D-9F8E-x_PL0042.bin", version);
  return {version, "x_PL0042", name};
}

// "unit flags@version" per entry: B broadcast, I individual, F fast, C collateral,
// X incompatible, D deep, N no broadcast possible on the ring.
std::vector<std::string> summary(const FirmwarePlan& plan) {
  std::vector<std::string> lines;
  for (const auto& [ip, record] : plan) {
    for (const auto& e : record.devices) {
      // A dash marks an entry whose broadcast choice is still open, which differs from a chosen
      // individual update (I).
      std::string flags = e.broadcast ? (*e.broadcast ? "B" : "I") : "-";
      if (e.fast) flags += "F";
      if (e.collateral) flags += "C";
      if (e.incompatible) flags += "X";
      if (e.deep) flags += "D";
      if (e.noBroadcast) flags += "N";
      lines.push_back(std::to_string(*e.device->unitAddress()) + " " + flags + "@" +
                      std::to_string(e.fw ? e.fw->version : 0));
    }
  }
  return lines;
}

}  // namespace

TEST(FirmwarePlan, CompatibilityRules) {
  struct Case {
    const char* kind;
    int64_t current;
    int target;
    bool compatible;
  };
  // 255 cannot go straight to 260 but can go to 258, and 258 can go to 260. Going back is allowed
  // down to 252, so 264 to 252 passes while 259 to 251 does not.
  const std::vector<Case> cases = {
      {"Kelvo", 259, 260, true},   {"Kelvo", 258, 260, true},  {"Kelvo", 255, 260, false},
      {"Kelvo", 255, 258, true},   {"Kelvo", 259, 251, false}, {"Kelvo", 201, 252, true},
      {"Kelvo", 264, 252, true},   {"Orvik", 150, 150, false}, {"Orvik", 150, 260, false},
      {"Orvik", 200, 252, false},  {"Portal", 0, 260, false},
  };
  for (const auto& c : cases) {
    Ring ring("127.0.0.1", {{c.kind, 1, c.current, 7}});
    EXPECT_EQ(FirmwareUpdateScheme::isCompatible(*ring[1], firmware(c.target)), c.compatible)
        << c.kind << " " << c.current << " -> " << c.target;
  }
}

TEST(FirmwarePlan, PrepareAndFilter) {
  struct Case {
    const char* name;
    std::vector<Unit> ring;
    // An empty third value leaves the choice between broadcast and individual to the scheme.
    std::vector<std::tuple<uint16_t, int, std::optional<bool>>> selected;  // unit, target, operator's broadcast
    // The plan as shown to the operator, including entries that will not run (X) and neighbours
    // the broadcast drags along (C).
    std::vector<std::string> prepared;
    // What is really carried out. One broadcast updates the whole ring, so collateral entries and
    // repeated broadcasts of the same version drop out, as do incompatible ones.
    std::vector<std::string> filtered;
  };
  // In the first row, unit 1 is selected for 260 and the broadcast also reaches unit 2, which
  // therefore appears as "2 BC@260". Filtering leaves "1 B@260", because that single broadcast
  // updates both. With ethmod 0, as in the second row, the master is updated by itself and fast.
  const std::vector<Case> cases = {
      {"a selected ring member brings its unselected neighbour",
       {{"Kelvo", 1, 259, 7}, {"Kelvo", 2, 259, 7}}, {{1, 260, {}}}, {"1 B@260", "2 BC@260"}, {"1 B@260"}},
      {"a hybrid master alone is updated fast",
       {{"Kelvo", 1, 259, 0}, {"Kelvo", 2, 259, 7}}, {{1, 260, {}}}, {"1 IF@260"}, {"1 IF@260"}},
      {"a master on a ring that is broadcast to is covered by the broadcast",
       {{"Kelvo", 1, 259, 0}, {"Kelvo", 2, 259, 7}}, {{1, 260, {}}, {2, 260, {}}},
       {"1 IFX@260", "2 B@260"}, {"2 B@260"}},
      {"a classic on the ring makes every entry deep",
       {{"Orvik", 1, 150, 0}, {"Kelvo", 2, 259, 7}}, {{2, 260, {}}}, {"2 BD@260"}, {"2 BD@260"}},
      {"classics and Portals cannot be updated",
       {{"Portal", 0, 0, 0}, {"Orvik", 1, 150, 0}}, {{0, 260, {}}, {1, 260, {}}}, {"0 BXD@260", "1 BXD@260"}, {}},
      {"two broadcasts of one version reduce to one",
       {{"Kelvo", 1, 259, 7}, {"Kelvo", 2, 259, 7}}, {{1, 260, {}}, {2, 260, {}}}, {"1 B@260", "2 B@260"},
       {"1 B@260"}},
      {"broadcasts of two versions both stay",
       {{"Kelvo", 1, 259, 7}, {"Kelvo", 2, 259, 7}}, {{1, 260, {}}, {2, 261, {}}}, {"1 B@260", "2 B@261"},
       {"1 B@260", "2 B@261"}},
      {"the operator's individual choice stays, and a broadcast of its version replaces it",
       {{"Kelvo", 1, 259, 7}, {"Kelvo", 2, 259, 7}}, {{1, 260, false}, {2, 260, {}}},
       {"1 I@260", "2 B@260"}, {"2 B@260"}},
      {"an individual update of another version stays beside the broadcast",
       {{"Kelvo", 1, 259, 7}, {"Kelvo", 2, 259, 7}, {"Kelvo", 3, 259, 7}}, {{1, 261, false}, {2, 260, {}}},
       {"1 I@261", "2 B@260", "3 BC@260"}, {"2 B@260", "1 I@261"}},
      {"a device whose version is unknown leaves the plan",
       {{"Kelvo", 1, std::nullopt, 7}, {"Kelvo", 2, 259, 0}}, {{1, 260, {}}, {2, 260, {}}}, {"2 IF@260"},
       {"2 IF@260"}},
      {"a version below 252 is refused", {{"Kelvo", 1, 259, 7}}, {{1, 251, {}}}, {"1 BX@251"}, {}},
      // A broadcast reaches the whole ring, so one unit that cannot take the image stops it.
      {"an unselected unit that needs 258 first keeps the ring from a broadcast",
       {{"Kelvo", 1, 259, 7}, {"Kelvo", 2, 255, 7}}, {{1, 260, {}}}, {"1 IN@260"}, {"1 IN@260"}},
      {"a selected unit that cannot take the image is shown once, and the rest go one by one",
       {{"Kelvo", 1, 259, 7}, {"Kelvo", 2, 255, 7}, {"Kelvo", 3, 259, 7}}, {{1, 260, {}}, {2, 260, {}}},
       {"1 IN@260", "2 BX@260"}, {"1 IN@260"}},
      {"a unit whose version is unknown keeps the ring from a broadcast",
       {{"Kelvo", 1, 259, 7}, {"Kelvo", 2, std::nullopt, 7}}, {{1, 260, {}}}, {"1 IN@260"}, {"1 IN@260"}},
      {"the operator cannot turn the broadcast on again",
       {{"Kelvo", 1, 259, 7}, {"Kelvo", 2, 255, 7}}, {{1, 260, true}}, {"1 IN@260"}, {"1 IN@260"}},
      {"a classic unit ignores a hybrid image and does not stop it",
       {{"Orvik", 1, 150, 0}, {"Kelvo", 2, 259, 7}, {"Kelvo", 3, 259, 7}}, {{2, 260, {}}},
       {"2 BD@260", "3 BC@260"}, {"2 BD@260"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole ring is known to the scheme below, while the plan starts from the selected devices
    // alone.
    Ring ring("127.0.0.5", c.ring);
    std::vector<DevicePtr> chosen;
    for (const auto& [unit, target, broadcast] : c.selected) chosen.push_back(ring[unit]);
    FirmwarePlan plan = firmwarePlanFor(chosen);
    for (auto& entry : plan.at("127.0.0.5").devices) {
      for (const auto& [unit, target, broadcast] : c.selected) {
        // Entries are matched by device, not by position, because the plan's order is not assumed
        // to follow the selection.
        if (entry.device == ring[unit]) {
          entry.fw = firmware(target);
          entry.broadcast = broadcast;
        }
      }
    }
    FirmwareUpdateScheme scheme(ring.all());
    scheme.prepareFWUScheme(plan);
    EXPECT_EQ(summary(plan), c.prepared);
    // The dialog prepares again after every change: the same plan comes back.
    scheme.prepareFWUScheme(scheme.removeCollateralsFWUScheme(plan));
    EXPECT_EQ(summary(plan), c.prepared) << "prepared twice";
    const bool blocked = std::any_of(plan.at("127.0.0.5").devices.begin(), plan.at("127.0.0.5").devices.end(),
                                     [](const auto& e) { return e.noBroadcast; });
    // The note must be present exactly when an entry has lost its broadcast, so the operator gets
    // a reason and no false alarm.
    EXPECT_EQ(plan.at("127.0.0.5").note.empty(), !blocked) << plan.at("127.0.0.5").note;
    EXPECT_EQ(summary(scheme.filterFWUScheme(plan)), c.filtered);
  }
}

TEST(FirmwarePlan, AMasterTheOperatorBroadcastsFromIsNotCoveredByItsOwnBroadcast) {
  Ring ring("127.0.0.5", {{"Kelvo", 1, 259, 0}, {"Kelvo", 2, 259, 7}});
  FirmwarePlan plan = firmwarePlanFor({ring[1]});
  plan.at("127.0.0.5").devices[0].fw = firmware(260);
  FirmwareUpdateScheme scheme(ring.all());
  scheme.prepareFWUScheme(plan);
  // Left to the scheme, a hybrid master is updated alone, so unit 2 is not in the plan.
  EXPECT_EQ(summary(plan), std::vector<std::string>{"1 IF@260"});
  plan.at("127.0.0.5").devices[0].broadcast = true;  // the box checked in the overview
  scheme.prepareFWUScheme(scheme.removeCollateralsFWUScheme(plan));
  // Now the broadcast starts at unit 1, so unit 2 joins as collateral. Unit 1 must not be marked
  // X, as it is when another unit's broadcast covers it, or filtering would leave nothing to send.
  EXPECT_EQ(summary(plan), (std::vector<std::string>{"1 BF@260", "2 BC@260"}));
  EXPECT_EQ(summary(scheme.filterFWUScheme(plan)), std::vector<std::string>{"1 BF@260"});
}

TEST(FirmwarePlan, TheNoteSaysWhichUnitStopsTheBroadcast) {
  Ring ring("127.0.0.5", {{"Kelvo", 1, 259, 7}, {"Kelvo", 2, 255, 7}});
  FirmwarePlan plan = firmwarePlanFor({ring[1]});
  // Unit 1 could take 260 by itself; it is unit 2 at 255 that rules the broadcast out.
  plan.at("127.0.0.5").devices[0].fw = firmware(260);
  FirmwareUpdateScheme(ring.all()).prepareFWUScheme(plan);
  EXPECT_EQ(plan.at("127.0.0.5").note,
            "No broadcast to the ring at 127.0.0.5: it would reach unit 2, and it cannot take firmware 260: firmware "
            "258 must be installed first. Its selected devices are updated one by one.");

  // A unit of no known kind answers the ring scan: the broadcast would reach it unchecked.
  Ring whole("127.0.0.6", {{"Kelvo", 1, 259, 7}});
  FirmwarePlan other = firmwarePlanFor({whole[1]});
  other.at("127.0.0.6").devices[0].fw = firmware(260);
  // The second argument names an address and unit for which there is no device object. Nothing can
  // be checked about unit 9, so the ring falls back to individual updates.
  FirmwareUpdateScheme(whole.all(), {{"127.0.0.6", 9}}).prepareFWUScheme(other);
  EXPECT_EQ(summary(other), std::vector<std::string>{"1 IN@260"});
  EXPECT_NE(other.at("127.0.0.6").note.find("unit 9"), std::string::npos) << other.at("127.0.0.6").note;
}

TEST(FirmwarePlan, JsonForTheLog) {
  Ring ring("127.0.0.5", {{"Kelvo", 1, 259, 7}, {"Kelvo", 2, 259, 7}});
  FirmwarePlan plan = firmwarePlanFor({ring[1]});
  plan.at("127.0.0.5").devices[0].fw = firmware(260);
  FirmwareUpdateScheme(ring.all()).prepareFWUScheme(plan);
  // Flags that are not set, such as fast, are left out, so collateral shows for unit 2 alone. The
  // key order is fixed by the exact comparison.
  EXPECT_EQ(firmwarePlanToJson(plan).dump(),
            R"({"127.0.0.5":{"devices":[)"
            R"({"device":{"type":"kelvo","ip":"127.0.0.5","unit":1},"args":{"fw":[260,"x_PL0042","/fw/TKFW-0260-0A1B2C3D-9F8E-x_PL0042.bin"],"broadcast":true}},)"
            R"({"device":{"type":"kelvo","ip":"127.0.0.5","unit":2},"args":{"fw":[260,"x_PL0042","/fw/TKFW-0260-0A1B2C3D-9F8E-x_PL0042.bin"],"broadcast":true,"collateral":true}}],"args":{}}})");
}

TEST(FirmwareImage, NameHeaderAndBlocks) {
  const auto name = FirmwareUpdater::parseBinFileName("TKFW-0260-0A1B2C3D-9F8E-x_PL0042.bin");
  EXPECT_EQ(name.version, 260);
  EXPECT_EQ(name.checksum, 0x0A1B2C3Du);
  EXPECT_EQ(name.crc, 0x9F8E);
  // Another four-letter prefix, lower case hex digits, an underscore after the last field and an
  // upper case extension are accepted as well.
  EXPECT_EQ(FirmwareUpdater::parseBinFileName("rqfw-0100-0a1b2c3d-9f8e_build.BIN").checksum, 0x0A1B2C3Du);
  // Refused are a version of three digits, a different extension, and a full path: callers must
  // pass the bare file name.
  for (const char* bad : {"TKFW-260-0A1B2C3D-9F8E-x.bin", "TKFW-0260-0A1B2C3D-9F8E-x.hex", "/fw/TKFW-0260-0A1B2C3D-9F8E-x.bin"}) {
    try {
      FirmwareUpdater::parseBinFileName(bad);
      ADD_FAILURE() << bad;
    } catch (const NoRegexMatchException& error) {
      EXPECT_STREQ(error.what(), "Failed to parse");
    }
  }

  const std::string path = testing::TempDir() + "/TKFW-0260-0A1B2C3D-9F8E-x_PL0042.bin";
  std::string bytes(1000, '\0');
  // Varying contents make a shifted or truncated copy show up in the comparisons below.
  for (size_t n = 0; n < bytes.size(); ++n) bytes[n] = static_cast<char>(n * 7 + 1);
  std::ofstream(path, std::ios::binary) << bytes;
  const SplitImage image = FirmwareUpdater::splitBinFileIntoBlocks(path, 256);
  EXPECT_EQ(image.size, 1000u);
  // 1000 bytes are three blocks of 256 and a rest of 232, so the fourth block is filled with 24
  // zero bytes. The size keeps the true 1000.
  ASSERT_EQ(image.blocks.size(), 4u);
  for (const auto& block : image.blocks) EXPECT_EQ(block.size(), 256u);
  EXPECT_EQ(image.blocks[3].substr(0, 232), bytes.substr(768));
  EXPECT_EQ(image.blocks[3].substr(232), std::string(24, '\0'));
  // Past 65,535 blocks the header cannot count them: refused, not sent with a wrapped count.
  std::filesystem::resize_file(path, uint64_t{0xFFFF} * 256 + 1);
  // One byte beyond 65,535 full blocks needs a 65,536th, which would wrap to 0 in a 16-bit count.
  EXPECT_THROW(FirmwareUpdater::splitBinFileIntoBlocks(path, 256), std::runtime_error);
  std::remove(path.c_str());

  // Fourteen bytes, low byte first: version 260 is 0x0104 and gives 04 01, then four bytes of
  // checksum, two of crc, two of block count, and four of size, where 1000 is 0x03E8 and gives E8
  // 03 00 00. The explicit length is needed because the text contains zero bytes.
  EXPECT_EQ(FirmwareUpdater::headerBytes(260, name.checksum, name.crc, 4, 1000),
            std::string("\x04\x01\x3D\x2C\x1B\x0A\x8E\x9F\x04\x00\xE8\x03\x00\x00", 14));
  EXPECT_EQ(FirmwareUpdater::headerBytes(0, name.checksum, name.crc, 3, 3),
            std::string("\x00\x00\x3D\x2C\x1B\x0A\x8E\x9F\x03\x00\x03\x00\x00\x00", 14));
  // Each block is preceded by its two-byte number, low byte first, which makes 258 bytes.
  const std::string block = FirmwareUpdater::blockBytes(0x0102, image.blocks[0]);
  EXPECT_EQ(block.size(), 258u);
  EXPECT_EQ(block.substr(0, 2), std::string("\x02\x01", 2));
  EXPECT_EQ(block.substr(2), image.blocks[0]);
}

TEST(FirmwareImage, OnlyARegularFileWithinTheLimitIsRead) {
  const std::string dir = testing::TempDir() + "/firmware-files-" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir + "/TKFW-0260-0A1B2C3D-9F8E-folder_PL0042.bin");
  const std::string zero = dir + "/TKFW-0260-0A1B2C3D-9F8E-zero_PL0042.bin";
  // The link has a valid image name but leads to a device without an end, so reading until end of
  // file would not finish.
  std::filesystem::create_symlink("/dev/zero", zero);
  const std::string fifo = dir + "/TKFW-0260-0A1B2C3D-9F8E-fifo_PL0042.bin";
  // Opening a pipe for reading normally waits for a writer, so the type has to be checked before
  // the open or this test would hang.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {dir + "/TKFW-0260-0A1B2C3D-9F8E-folder_PL0042.bin", zero, fifo}) {
    SCOPED_TRACE(path);
    try {
      FirmwareUpdater::splitBinFileIntoBlocks(path, 256);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& error) {
      // The names themselves are valid, so the exact message shows that the file type caused the
      // refusal.
      EXPECT_EQ(std::string(error.what()), path + " is not a regular file");
    }
  }
  // A sparse file of 2 GB is refused by its size, before anything is read.
  const std::string huge = dir + "/TKFW-0260-0A1B2C3D-9F8E-huge_PL0042.bin";
  std::ofstream(huge).close();
  // The size grows without data being written, so the test needs hardly any disk space; 2 << 30 is
  // the 2147483648 in the message.
  std::filesystem::resize_file(huge, uint64_t{2} << 30);
  try {
    FirmwareUpdater::splitBinFileIntoBlocks(huge, 256);
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("is too large for a firmware image (2147483648 bytes"), std::string::npos)
        << error.what();
  }
  std::filesystem::remove_all(dir);
}

TEST(FirmwareUpdateManagerThreads, OnePerInterfaceUpToTheLimit) {
  EXPECT_EQ(FirmwareUpdateManager::updaterThreads(2, 52), 2u);
  // A limit of 52 allows 51 updaters, one below the limit, so 60 interfaces have to share them.
  EXPECT_EQ(FirmwareUpdateManager::updaterThreads(60, 52), 51u);
  // The count does not drop to zero at a limit of 1, or no update would ever run.
  EXPECT_EQ(FirmwareUpdateManager::updaterThreads(3, 1), 1u);
}

TEST(FirmwareUpdateManagerStart, AnEmptyPlanDoesNotStart) {
  testing_support::MemoryConfig config;
  FirmwareUpdateManager manager(&config);
  FirmwarePlan plan;
  // The interface is in the plan but has no devices, so checking the map alone for emptiness would
  // not catch it.
  plan["127.0.0.5"] = {};
  EXPECT_FALSE(manager.startFirmwareUpgrade(plan));
  // A refused start must leave no trace: neither a running state nor progress entries that a
  // display would wait on.
  EXPECT_FALSE(manager.progress()->getState());
  EXPECT_TRUE(manager.progressMap().empty());
}

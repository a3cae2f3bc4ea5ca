// Writing a workbook to devices of the simulator: unit addresses handed to the
// renumbering and checked ring by ring, and values read back after the write.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <map>

#include "dedar/DeviceManager.h"
#include "dedar/managers/RenumberPDUs.h"
#include "dedar/managers/WritePlan.h"
#include "dedar/workbook/XLSXFile.h"
#include "sim/Simulator.h"
#include "tests/support/ManualClock.h"
#include "tests/support/MemoryConfig.h"
#include "tests/support/SimFleet.h"
#include "tests/support/XlsxBuilder.h"

using namespace dedar;
using testing_support::hwidOf;

namespace {

// One IPAPI ring on 127.0.0.51 with units 1 to 4 and 10 (hardware ids by ringSpec's
// numbering: the unit at n has hwidOf(n)); unit 2 acknowledges name writes it ignores.
class WriteAgainstSimulator : public ::testing::Test {
 protected:
  void SetUp() override {
    const uint16_t port = testing_support::freeLoopbackPort();
    auto ring = testing_support::ringSpec(4, "127.0.0.51");
    auto tenth = ring.ring.back();
    tenth.address = 10;
    tenth.hwid = {1010, 2010, 3010};
    ring.ring.push_back(tenth);
    ring.ring[1].ignore_writes = {"stdvnm"};
    ring.ring[0].registers["stinnm"] = {"Feed A", "Feed B", "Feed C"};
    ring.ipapi_port = port;
    sim::FleetSpec fleet;
    fleet.interfaces = {ring};
    simulator_ = std::make_unique<sim::Simulator>(fleet);
    simulator_->start();
    config_ = std::make_unique<testing_support::MemoryConfig>(
        Json{{"ipapi_port", port}, {"ipapi_timeout", 0.5}, {"scan_timeout", 0.2}});
    targets_["127.0.0.51"] = testing_support::ipapiOnly();
    manager_ = std::make_unique<DeviceManager>(config_.get(), clock_);
    manager_->loadInterfaces(targets_);
    ASSERT_EQ(manager_->devices().size(), 5u);
  }

  DevicePtr device(uint16_t unit) const { return manager_->getDevice("127.0.0.51", unit); }

  // hardware id -> unit address, as the simulated ring holds them now.
  std::map<std::string, uint16_t> addresses() const {
    std::map<std::string, uint16_t> held;
    for (const auto& [unit, hwid] : simulator_->ring(0).scanList()) held[hwid] = unit;
    return held;
  }

  WriteScheme workbook(const std::vector<std::pair<uint16_t, RegisterValues>>& rows) const {
    WriteScheme scheme;
    for (const auto& [unit, data] : rows) scheme["127.0.0.51#" + std::to_string(unit)] = SchemeEntry{device(unit), data};
    return scheme;
  }

  std::vector<std::string> uids(std::initializer_list<uint16_t> units) const {
    std::vector<std::string> keys;
    for (auto unit : units) keys.push_back("127.0.0.51#" + std::to_string(unit));
    return keys;
  }

  testing_support::ManualClock clock_;
  std::unique_ptr<sim::Simulator> simulator_;
  std::unique_ptr<testing_support::MemoryConfig> config_;
  TargetMap targets_;
  std::unique_ptr<DeviceManager> manager_;
};

}  // namespace

// Swapping 3 and 4 on a ring whose highest address is 10: 4 goes by 11 and 3 by 12,
// no two units share an address on the way, and both results are confirmed.
TEST_F(WriteAgainstSimulator, SwapGoesThroughTemporaryAddresses) {
  WritePlan plan = planWrite(workbook({{3, {{"idaddr", Value(4)}}}, {4, {{"idaddr", Value(3)}}}}),
                             {device(3), device(4)}, *manager_);
  ASSERT_FALSE(plan.error);
  ASSERT_EQ(plan.renumber.size(), 2u);
  EXPECT_EQ(plan.rows.at("127.0.0.51#3").unitAddress, 4);
  EXPECT_FALSE(plan.writesRegisters());

  RenumberPDUs renumbering(plan.renumber, uids({3, 4}), *manager_, targets_, clock_);
  std::vector<std::map<std::string, uint16_t>> stages;
  int progress = 0;
  std::vector<std::string> events;
  renumbering.setHandlers({[&](int step) {
                             progress += step;
                             if (progress == 40) stages.push_back(addresses());
                             events.push_back("progress");
                           },
                           [&](const MultiResult&) { events.push_back("result"); },
                           [&](const std::string& error) { events.push_back("error " + error); }});
  renumbering.run();

  ASSERT_EQ(stages.size(), 1u);
  EXPECT_EQ(stages[0].at(hwidOf(4)), 11);
  EXPECT_EQ(stages[0].at(hwidOf(3)), 12);
  const auto after = addresses();
  EXPECT_EQ(after.at(hwidOf(3)), 4);
  EXPECT_EQ(after.at(hwidOf(4)), 3);
  EXPECT_EQ(after.at(hwidOf(1)), 1);
  EXPECT_EQ(progress, 100);
  EXPECT_EQ(events.back(), "progress");
  EXPECT_EQ(events.at(events.size() - 2), "result");
  ASSERT_FALSE(renumbering.error());
  for (const auto& uid : uids({3, 4})) EXPECT_EQ(renumbering.result().at(uid).data, (Json{{"idaddr", true}})) << uid;
}

// A kept address still takes its place when the temporary addresses are counted.
TEST_F(WriteAgainstSimulator, UnchangedEntryCountsForTemporaryAddresses) {
  WritePlan plan = planWrite(workbook({{4, {{"idaddr", Value(4)}}}, {2, {{"idaddr", Value(20)}}}}),
                             {device(4), device(2)}, *manager_);
  ASSERT_FALSE(plan.error);
  RenumberPDUs renumbering(plan.renumber, uids({4, 2}), *manager_, targets_, clock_);
  std::map<std::string, uint16_t> temporary;
  int progress = 0;
  renumbering.setHandlers({[&](int step) {
                             if ((progress += step) == 40) temporary = addresses();
                           },
                           {}, {}});
  renumbering.run();
  // Sorted highest first: 4 (kept) is position 0, 2 is position 1: 21 + 1.
  EXPECT_EQ(temporary.at(hwidOf(4)), 4);
  EXPECT_EQ(temporary.at(hwidOf(2)), 22);
  EXPECT_EQ(addresses().at(hwidOf(2)), 20);
  EXPECT_FALSE(renumbering.error());
}

TEST_F(WriteAgainstSimulator, TemporaryAddressesPastTheLimitWriteNothing) {
  std::vector<RenumberEntry> list = {{"127.0.0.51", 3, 65532, hwidOf(3), 3}, {"127.0.0.51", 4, 5, hwidOf(4), 4}};
  RenumberPDUs renumbering(list, uids({3, 4}), *manager_, targets_, clock_);
  std::vector<std::string> events;
  renumbering.setHandlers({{}, [&](const MultiResult& result) { events.push_back(std::to_string(result.size())); },
                           [&](const std::string& error) { events.push_back(error); }});
  renumbering.run();
  EXPECT_EQ(events, (std::vector<std::string>{"2", "Maximum temporary unit address size exceeds 65535"}));
  EXPECT_EQ(addresses().at(hwidOf(3)), 3);
  EXPECT_EQ(addresses().at(hwidOf(4)), 4);
}

// A unit that acknowledges its new address but keeps the old one: the error is
// reported once, after the result, and only the unit that moved counts as renumbered.
TEST_F(WriteAgainstSimulator, UnitThatDoesNotMoveIsReportedNotRenumbered) {
  std::vector<RenumberEntry> list = {{"127.0.0.51", 3, 30, hwidOf(3), 3}, {"127.0.0.51", 1, 40, hwidOf(1), 1}};
  simulator_->ring(0).setUnitIgnoresWrites(hwidOf(1), {"idaddr"});
  RenumberPDUs renumbering(list, uids({3, 1}), *manager_, targets_, clock_);
  std::vector<std::string> events;
  renumbering.setHandlers({[&](int) { events.push_back("progress"); },
                           [&](const MultiResult&) { events.push_back("result"); },
                           [&](const std::string& error) { events.push_back(error); }});
  renumbering.run();
  EXPECT_EQ(events, (std::vector<std::string>{"progress", "progress", "progress", "progress", "result",
                                              "Possible error in verification of newly written unit addresses"}));
  EXPECT_EQ(renumbering.result().at("127.0.0.51#3").data, (Json{{"idaddr", true}}));
  EXPECT_EQ(renumbering.result().at("127.0.0.51#1").data, (Json{{"idaddr", false}}));
  EXPECT_EQ(addresses().at(hwidOf(3)), 30);
}

// A unit that left the ring is neither confirmed nor blocking: the others finish.
TEST_F(WriteAgainstSimulator, UnitGoneFromTheRingIsNotReportedRenumbered) {
  std::vector<RenumberEntry> list = {{"127.0.0.51", 3, 30, hwidOf(3), 3}, {"127.0.0.51", 4, 40, "9-9-9", 4}};
  RenumberPDUs renumbering(list, uids({3, 4}), *manager_, targets_, clock_);
  renumbering.run();
  EXPECT_FALSE(renumbering.error());
  EXPECT_EQ(renumbering.result().at("127.0.0.51#3").data, (Json{{"idaddr", true}}));
  EXPECT_EQ(renumbering.result().at("127.0.0.51#4").data, (Json{{"idaddr", false}}));
}

TEST_F(WriteAgainstSimulator, UnitAddressHandling) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint16_t, RegisterValues>> rows;
    std::optional<std::string> error;
    std::map<std::string, std::string> reasons;  // uid -> reason
    std::map<std::string, uint16_t> newAddresses;
  };
  const std::vector<Case> cases = {
      {"all unchanged", {{3, {{"idaddr", Value(3)}}}, {4, {{"idaddr", Value(4)}}}}, std::nullopt,
       {{"127.0.0.51#3", "write not required"}, {"127.0.0.51#4", "write not required"}}, {}},
      {"second claim keeps its address",
       {{3, {{"idaddr", Value(7)}}}, {4, {{"idaddr", Value(7)}}}},
       std::nullopt,
       {{"127.0.0.51#4", "duplicate unit address"}},
       {{"127.0.0.51#3", 7}}},
      {"second claim whose own address is claimed",
       {{3, {{"idaddr", Value(4)}}}, {4, {{"idaddr", Value(4)}}}},
       "Duplicate unit address in XLSX file, keeping current address will also conflict: another device will "
       "receive this address, please resolve.",
       {},
       {}},
      {"invalid address", {{3, {{"idaddr", Value(70000)}}}, {4, {{"idaddr", Value("x")}}}}, std::nullopt,
       {{"127.0.0.51#3", "invalid input"}, {"127.0.0.51#4", "invalid input"}}, {}},
      {"address of a unit outside the workbook", {{3, {{"idaddr", Value(10)}}}},
       "An unselected device in ring causes duplicate unit address, please resolve.", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteScheme rows = workbook(c.rows);
    UnitAddressPlan plan = validate_separate_unit_addresses(rows, *manager_);
    EXPECT_EQ(plan.error, c.error);
    if (c.error) continue;
    EXPECT_EQ(plan.reasons, c.reasons);
    EXPECT_EQ(plan.addresses, c.newAddresses);
    for (const auto& [uid, row] : rows) EXPECT_FALSE(row.data.count("idaddr")) << uid;
  }
}

TEST_F(WriteAgainstSimulator, RowsAreMatchedToTheSelection) {
  WritePlan plan = planWrite(workbook({{1, {{"stdvnm", Value("a")}}}, {2, {{"stdvnm", Value("b")}}}}),
                             {device(2), device(3)}, *manager_);
  EXPECT_EQ(plan.notInSelection, std::vector<std::string>{"127.0.0.51#1"});
  EXPECT_EQ(plan.notInWorkbook, std::vector<std::string>{"127.0.0.51#3"});
  ASSERT_EQ(plan.rows.size(), 1u);
  EXPECT_EQ(plan.rows.at("127.0.0.51#2").data.at("stdvnm"), Value("b"));
}

// Unit 2 acknowledges the name write without applying it: only the read-back shows it.
TEST_F(WriteAgainstSimulator, ReadBackMarksValuesTheDeviceDidNotApply) {
  WritePlan plan = planWrite(workbook({{1, {{"stdvnm", Value("Left")}}}, {2, {{"stdvnm", Value("Right")}}}}),
                             {device(1), device(2)}, *manager_);
  const WriteModel model = plan.model();
  MultiReadWrite writer(config_.get(), {device(1), device(2)});
  MultiResult written = *writer.writeAll(model);
  ASSERT_EQ(written.at("127.0.0.51#2").data, (Json{{"stdvnm", true}}));

  MultiReadWrite reader(config_.get(), {device(1), device(2)});
  const MultiResult readBack = *reader.readBack(writtenValues(written, model));
  const auto differing = applyReadBack(written, model, readBack);
  EXPECT_EQ(differing, (std::vector<std::pair<std::string, std::string>>{{"127.0.0.51#2", "stdvnm"}}));
  EXPECT_EQ(written.at("127.0.0.51#1").data, (Json{{"stdvnm", true}}));
  EXPECT_EQ(written.at("127.0.0.51#2").data, (Json{{"stdvnm", false}}));
}

TEST(SameRegisterValue, ComparesAsTheDeviceStoresValues) {
  struct Case {
    const char* mnemonic;
    Value written;
    Value held;
    bool same;
  };
  const std::vector<Case> cases = {
      {"cfnrno", Value(24), Value(24), true},
      {"cfnrno", Value(24), Value(25), false},
      {"stimcm", Value(20.5), Value(20.5000000001), true},
      {"stimcm", Value(Value::List{16.0, Value(), 32.0}), Value(Value::List{16.0, 7.0, 32.0}), true},
      {"stimcm", Value(Value::List{16.0, 20.0}), Value(Value::List{16.0, 21.0}), false},
      {"stimcm", Value(Value::List{16.0}), Value(16.0), false},
      {"stdvnm", Value("Left"), Value("left"), false},
      // A key that lost a quote on its way is another key.
      {"iarc4k", Value("12345678901234\"5"), Value("123456789012345"), false},
      {"iarc4k", Value("1234567890123456"), Value("1234567890123456"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(sameRegisterValue(c.written, c.held), c.same) << c.mnemonic;
}

// The read wraps the key in quotes; only that pair comes off again.
TEST(KeyQuotes, OnlyTheWrappingPairIsRemoved) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"12345678901234\"5", "12345678901234\"5"},
      {"\"", "\""},
      {"\"\"", ""},
      {"\"1234567890123456", "\"1234567890123456"},
  };
  for (const auto& [key, unwrapped] : cases) {
    EXPECT_EQ(unwrapKey(wrapKey(key)), key) << key;
    EXPECT_EQ(unwrapKey(key), unwrapped) << key;
  }
}

// A workbook read from the ring, one outlet name edited, the others left "None" or
// emptied: those keep the device's names instead of being written empty.
TEST_F(WriteAgainstSimulator, NoneInOneChannelKeepsTheDeviceValue) {
  const std::string path = ::testing::TempDir() + "names-" + std::to_string(getpid()) + ".xlsx";
  testing_support::writeGrid(path, {{"DO NOT EDIT RED CELLS", "stinnm", "c1", "c2", "c3"},
                                    {"", "inputName", "", "", ""},
                                    {"127.0.0.51#1", "", "North", "None", ""},
                                    {"127.0.0.51#2", "", "none", "", "NONE"}});
  auto [workbook, message] = XLSXFile(*manager_).importFile(path);
  std::remove(path.c_str());
  ASSERT_TRUE(workbook) << message;
  WritePlan plan = planWrite(std::move(*workbook), {device(1), device(2)}, *manager_);
  ASSERT_FALSE(plan.error);
  EXPECT_EQ(plan.rows.at("127.0.0.51#1").data.at("stinnm"), (Value::List{"North", "Feed B", "Feed C"}));
  EXPECT_EQ(plan.rows.at("127.0.0.51#2").data.count("stinnm"), 0u) << "nothing edited, nothing written";
  EXPECT_EQ(plan.rows.at("127.0.0.51#2").not_writable,
            (std::vector<std::pair<std::string, std::string>>{{"inputName", "input empty"}}));
}

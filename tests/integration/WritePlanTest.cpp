// Writing a workbook to devices of the simulator: unit addresses handed to the
// renumbering and checked ring by ring, and values read back after the write.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>

#include "dedar/DeviceManager.h"
#include "dedar/managers/RenumberPDUs.h"
#include "dedar/managers/ResetManager.h"
#include "dedar/managers/WritePlan.h"
#include "dedar/tkdm/RegisterHelper.h"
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
// numbering: the unit at n has hwidOf(n)) and a unit of a kind the tool does not know
// at 7; unit 2 acknowledges name writes it ignores.
class WriteAgainstSimulator : public ::testing::Test {
 protected:
  void SetUp() override {
    const uint16_t port = testing_support::freeLoopbackPort();
    auto ring = testing_support::ringSpec(4, "127.0.0.51");
    auto tenth = ring.ring.back();
    tenth.address = 10;
    tenth.hwid = {1010, 2010, 3010};
    ring.ring.push_back(tenth);
    auto unknownKind = tenth;
    unknownKind.address = 7;
    unknownKind.hwid = {7001, 7002, 7003};
    unknownKind.idspdt = 9;
    ring.ring.push_back(unknownKind);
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
    ASSERT_EQ(manager_->unknownDevices().size(), 1u);
  }

  DevicePtr device(uint16_t unit) const { return manager_->getDevice("127.0.0.51", unit); }

  // hardware id -> unit address, as the simulated ring holds them now.
  std::map<std::string, uint16_t> addresses() const {
    std::map<std::string, uint16_t> held;
    for (const auto& [unit, hwid] : simulator_->ring(0).scanList()) held[hwid] = unit;
    return held;
  }

  // Runs the renumbering; the ring's addresses once the temporary stage is written.
  std::map<std::string, uint16_t> runRecordingTemporary(RenumberPDUs& renumbering) const {
    std::map<std::string, uint16_t> temporary;
    int progress = 0;
    renumbering.setHandlers({[&](int step) {
                               if ((progress += step) == 40) temporary = addresses();
                             },
                             {}, {}});
    renumbering.run();
    return temporary;
  }

  bool everyAddressUnique() const {
    std::set<uint16_t> seen;
    for (const auto& [unit, hwid] : simulator_->ring(0).scanList()) {
      if (!seen.insert(unit).second) return false;
    }
    return true;
  }

  // A device manager that loaded only the given units of the ring, by "IP#unit" targets.
  std::unique_ptr<DeviceManager> loadUnits(std::initializer_list<uint16_t> units, TargetMap& targets) {
    for (auto unit : units) targets["127.0.0.51#" + std::to_string(unit)] = testing_support::ipapiOnly();
    auto manager = std::make_unique<DeviceManager>(config_.get(), clock_);
    manager->loadInterfaces(targets);
    return manager;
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
  const auto temporary = runRecordingTemporary(renumbering);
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
  EXPECT_EQ(events, (std::vector<std::string>{
                        "progress", "progress", "progress", "progress", "result",
                        "Possible error in verification of newly written unit addresses. Unit " + hwidOf(1) +
                            " of 127.0.0.51 (1 to 40) is at 1: it did not take its new address."}));
  EXPECT_EQ(renumbering.result().at("127.0.0.51#3").data, (Json{{"idaddr", true}}));
  EXPECT_EQ(renumbering.result().at("127.0.0.51#1").data, (Json{{"idaddr", false}}));
  EXPECT_EQ(addresses().at(hwidOf(3)), 30);
}

// A unit that left the ring does not block the others, and the error names it.
TEST_F(WriteAgainstSimulator, UnitGoneFromTheRingIsNotReportedRenumbered) {
  std::vector<RenumberEntry> list = {{"127.0.0.51", 3, 30, hwidOf(3), 3}, {"127.0.0.51", 4, 40, "9-9-9", 4}};
  RenumberPDUs renumbering(list, uids({3, 4}), *manager_, targets_, clock_);
  std::string error;
  renumbering.setHandlers({{}, {}, [&](const std::string& text) { error = text; }});
  renumbering.run();
  EXPECT_NE(error.find("Unit 9-9-9 of 127.0.0.51 (4 to 40) was not found on the ring."), std::string::npos) << error;
  EXPECT_EQ(addresses().at(hwidOf(3)), 30);
  EXPECT_EQ(renumbering.result().at("127.0.0.51#3").data, (Json{{"idaddr", true}}));
  EXPECT_EQ(renumbering.result().at("127.0.0.51#4").data, (Json{{"idaddr", false}}));
}

// Every address a row keeps or takes is checked against every other row's, in either
// order, and against every unit the ring reports, before anything is written.
TEST_F(WriteAgainstSimulator, UnitAddressHandling) {
  const std::string clash = "Duplicate unit address in XLSX file, keeping current address will also conflict";
  const std::string held = "An unselected device in ring causes duplicate unit address, please resolve.";
  struct Case {
    const char* name;
    std::vector<std::pair<uint16_t, RegisterValues>> rows;
    std::optional<std::string> error;            // how it begins
    std::map<std::string, std::string> reasons;  // uid -> reason
    std::map<std::string, uint16_t> newAddresses;
  };
  const std::vector<Case> cases = {
      {"all unchanged", {{3, {{"idaddr", Value(3)}}}, {4, {{"idaddr", Value(4)}}}}, std::nullopt,
       {{"127.0.0.51#3", "write not required"}, {"127.0.0.51#4", "write not required"}}, {}},
      {"second claim keeps its address",
       {{3, {{"idaddr", Value(8)}}}, {4, {{"idaddr", Value(8)}}}},
       std::nullopt,
       {{"127.0.0.51#4", "duplicate unit address"}},
       {{"127.0.0.51#3", 8}}},
      {"second claim whose own address is claimed", {{3, {{"idaddr", Value(4)}}}, {4, {{"idaddr", Value(4)}}}},
       clash + ": another device will receive this address, please resolve. 127.0.0.51#3 and 127.0.0.51#4 would "
               "both have unit address 4.",
       {}, {}},
      {"an invalid row keeps an address another row takes", {{3, {{"idaddr", Value(4)}}}, {4, {{"idaddr", Value()}}}},
       clash, {}, {}},
      {"the same, the invalid row first", {{4, {{"idaddr", Value(70000)}}}, {3, {{"idaddr", Value(4)}}}}, clash, {},
       {}},
      {"invalid address", {{3, {{"idaddr", Value(70000)}}}, {4, {{"idaddr", Value("x")}}}}, std::nullopt,
       {{"127.0.0.51#3", invalidNewUnitAddressReason()}, {"127.0.0.51#4", invalidNewUnitAddressReason()}}, {}},
      {"0 reaches no unit on its own", {{3, {{"idaddr", Value(0)}}}}, std::nullopt,
       {{"127.0.0.51#3", invalidNewUnitAddressReason()}}, {}},
      {"65535 leaves no room", {{3, {{"idaddr", Value(65535)}}}}, std::nullopt, {{"127.0.0.51#3", invalidNewUnitAddressReason()}},
       {}},
      {"the highest new address", {{3, {{"idaddr", Value(kHighestNewUnitAddress)}}}}, std::nullopt, {},
       {{"127.0.0.51#3", uint16_t{kHighestNewUnitAddress}}}},
      {"address of a unit outside the workbook", {{3, {{"idaddr", Value(10)}}}}, held, {}, {}},
      {"address of a unit of an unknown kind", {{3, {{"idaddr", Value(7)}}}}, held, {}, {}},
      {"a swap", {{3, {{"idaddr", Value(4)}}}, {4, {{"idaddr", Value(3)}}}}, std::nullopt, {},
       {{"127.0.0.51#3", 4}, {"127.0.0.51#4", 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteScheme rows = workbook(c.rows);
    UnitAddressPlan plan = validate_separate_unit_addresses(rows);
    ASSERT_EQ(plan.error.has_value(), c.error.has_value()) << plan.error.value_or("");
    if (c.error) {
      EXPECT_EQ(plan.error->rfind(*c.error, 0), 0u) << *plan.error;
      continue;
    }
    EXPECT_EQ(plan.reasons, c.reasons);
    EXPECT_EQ(plan.addresses, c.newAddresses);
    for (const auto& [uid, row] : rows) EXPECT_FALSE(row.data.count("idaddr")) << uid;
  }
}

// Only unit 3 loaded (an "IP#3" target): the ring scan still sees the units at 4 and 10.
TEST_F(WriteAgainstSimulator, UnitsOutsideTheTargetsHoldTheirAddresses) {
  TargetMap targets;
  auto manager = loadUnits({3}, targets);
  ASSERT_EQ(manager->devices().size(), 1u);
  const DevicePtr three = manager->getDevice("127.0.0.51", 3);
  WriteScheme taken;
  taken["127.0.0.51#3"] = SchemeEntry{three, {{"idaddr", Value(4)}}};
  WritePlan refused = planWrite(taken, {three}, *manager);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->rfind("An unselected device in ring causes duplicate unit address", 0), 0u);

  // 9 is free, but the highest address the device manager knows is 3: the temporary
  // address must still go above the unit at 10.
  WriteScheme free;
  free["127.0.0.51#3"] = SchemeEntry{three, {{"idaddr", Value(9)}}};
  WritePlan plan = planWrite(free, {three}, *manager);
  ASSERT_FALSE(plan.error);
  RenumberPDUs renumbering(plan.renumber, {"127.0.0.51#3"}, *manager, targets, clock_);
  const auto temporary = runRecordingTemporary(renumbering);
  EXPECT_EQ(temporary.at(hwidOf(3)), 11);
  EXPECT_EQ(addresses().at(hwidOf(3)), 9);
  EXPECT_FALSE(renumbering.error()) << *renumbering.error();
  EXPECT_EQ(renumbering.result().at("127.0.0.51#3").data, (Json{{"idaddr", true}}));
}

// Swapping 3 and 4 when the unit at 3 acknowledges its new address but keeps the old
// one: the unit from 4 must not move onto 3. It stays at its temporary address, and the
// error says where each unit is.
TEST_F(WriteAgainstSimulator, NoUnitMovesOntoAnAddressStillHeld) {
  simulator_->ring(0).setUnitIgnoresWrites(hwidOf(3), {"idaddr"});
  WritePlan plan = planWrite(workbook({{3, {{"idaddr", Value(4)}}}, {4, {{"idaddr", Value(3)}}}}),
                             {device(3), device(4)}, *manager_);
  ASSERT_FALSE(plan.error);
  RenumberPDUs renumbering(plan.renumber, uids({3, 4}), *manager_, targets_, clock_);
  std::string error;
  renumbering.setHandlers({{}, {}, [&](const std::string& text) { error = text; }});
  renumbering.run();

  EXPECT_TRUE(everyAddressUnique());
  EXPECT_EQ(addresses().at(hwidOf(3)), 3);
  EXPECT_EQ(addresses().at(hwidOf(4)), 11);
  EXPECT_EQ(error, "Possible error in verification of newly written unit addresses. Unit " + hwidOf(4) +
                       " of 127.0.0.51 (4 to 3) is at 11: 3 is still held by a unit that did not move. Unit " +
                       hwidOf(3) + " of 127.0.0.51 (3 to 4) is at 3: it did not take its new address.");
  for (const auto& uid : uids({3, 4})) EXPECT_EQ(renumbering.result().at(uid).data, (Json{{"idaddr", false}})) << uid;
  EXPECT_EQ(renumbering.result().at("127.0.0.51#4").device->unitAddress(), 11);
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

// The fleet exported, then changed on two devices behind the tool's back: the comparison
// that the dry run and the write dialog's overview show names exactly those two changes,
// and nothing is written on the way.
TEST_F(WriteAgainstSimulator, ComparisonNamesWhatDriftedAndWritesNothing) {
  const std::vector<std::string> mnemonics = {"stdvnm", "stdvlc", "stpkdr"};
  MultiReadWrite reader(config_.get(), {device(1), device(2), device(3), device(4)});
  const MultiResult exported = *reader.readAll(mnemonics);
  const std::string path = ::testing::TempDir() + "drift-audit.xlsx";
  ASSERT_TRUE(XLSXFile(*manager_).exportFile(path, exported));
  const int64_t peak = exported.at("127.0.0.51#3").data.at("stpkdr").get<int64_t>();
  ASSERT_TRUE(simulator_->ring(0).setValue(hwidOf(1), "stdvnm", Value("Drifted")));
  ASSERT_TRUE(simulator_->ring(0).setValue(hwidOf(3), "stpkdr", Value(peak + 7)));

  // A later run: its own device manager, nothing cached.
  DeviceManager later(config_.get(), clock_);
  later.loadInterfaces(targets_);
  auto [workbook, problem] = XLSXFile(later).importFile(path);
  ASSERT_TRUE(workbook) << problem;
  simulator_->ring(0).takeRequests();
  const WritePlan plan = planWrite(std::move(*workbook), later.devices(), later);
  ASSERT_FALSE(plan.error);
  EXPECT_EQ(plan.notInWorkbook, std::vector<std::string>{"127.0.0.51#10"});
  MultiReadWrite current(config_.get(), plan.devices());
  const MultiResult held = *current.readAll(plan.registers());
  Json changes = Json::object();
  for (const auto& [uid, row] : plan.rows) changes[uid] = changesToJson(compareWithDevice(row, &held.at(uid).data));

  EXPECT_EQ(changes, (Json{{"127.0.0.51#1", {{"stdvnm", {{"current", "Drifted"}, {"new", exported.at("127.0.0.51#1").data.at("stdvnm")}}}}},
                           {"127.0.0.51#2", Json::object()},
                           {"127.0.0.51#3", {{"stpkdr", {{"current", peak + 7}, {"new", peak}}}}},
                           {"127.0.0.51#4", Json::object()}}));
  for (const auto& request : simulator_->ring(0).takeRequests()) {
    EXPECT_TRUE(request.command == tkbus::CMD_READ[0] || request.command == tkbus::CMD_READ[1] ||
                request.command == tkbus::CMD_BRSCAN)
        << "command " << int{request.command};
  }
}

TEST_F(WriteAgainstSimulator, SecretsShowOnlyWhetherTheyChange) {
  PlannedWrite row;
  row.device = device(3);
  row.data = {{"stdvnm", Value("Rack")}, {"iarc4k", Value("1234567890123456")},
              {"login", Value(Value::List{Value("admin"), Value("pw")})}};
  row.unitAddress = 5;
  const Json same = {{"stdvnm", "Rack"}, {"iarc4k", "\"1234567890123456\""}};
  const Json other = {{"stdvnm", "Old"}, {"iarc4k", "\"6543210987654321\""}};
  EXPECT_EQ(changesToJson(compareWithDevice(row, &same)),
            (Json{{"idaddr", {{"current", 3}, {"new", 5}}}, {"login", "changed"}}));
  EXPECT_EQ(changesToJson(compareWithDevice(row, &other)),
            (Json{{"idaddr", {{"current", 3}, {"new", 5}}}, {"stdvnm", {{"current", "Old"}, {"new", "Rack"}}},
                  {"iarc4k", "changed"}, {"login", "changed"}}));
}

// A status stays true only with a matching read-back: a value that read back differently,
// or not at all, is false; what no read can show (a command register, the accounts)
// keeps its acknowledgement.
TEST_F(WriteAgainstSimulator, WhatCannotBeReadBackIsNotCountedAsWritten) {
  const WriteModel model = {{"127.0.0.51#1", {{"stdvnm", Value("Left")}, {"cfnrno", Value(24)}}},
                            {"127.0.0.51#2", {{"stdvnm", Value("Right")}, {"rsalrt", Value(1)},
                                              {"login", Value(Value::List{})}}}};
  MultiResult written;
  written["127.0.0.51#1"] = DeviceResult{device(1), {{"stdvnm", true}, {"cfnrno", true}}};
  written["127.0.0.51#2"] = DeviceResult{device(2), {{"stdvnm", true}, {"rsalrt", true}, {"login", true}}};
  MultiResult readBack;
  readBack["127.0.0.51#1"] = DeviceResult{device(1), {{"stdvnm", "Left"}, {"cfnrno", nullptr}}};
  // Unit 2's read-back was lost altogether.
  const auto unverified = applyReadBack(written, model, readBack);
  EXPECT_EQ(unverified, (std::vector<std::pair<std::string, std::string>>{{"127.0.0.51#1", "cfnrno"},
                                                                          {"127.0.0.51#2", "stdvnm"}}));
  EXPECT_EQ(written.at("127.0.0.51#1").data, (Json{{"stdvnm", true}, {"cfnrno", false}}));
  EXPECT_EQ(written.at("127.0.0.51#2").data, (Json{{"stdvnm", false}, {"rsalrt", true}, {"login", true}}));
}

// The set-address exchange takes a missing reply for done. A unit that neither replies
// nor moves is reported false and stays where it is, in the device object too; one that
// moves without replying is true.
TEST_F(WriteAgainstSimulator, AUnitAddressCountsOnlyWhenTheUnitAnswersThere) {
  auto& ring = simulator_->ring(0);
  ring.setUnitSilentOnSetAddress(hwidOf(3), true);
  ring.setUnitIgnoresWrites(hwidOf(3), {"idaddr"});
  MultiReadWrite writer(config_.get(), {device(3)});
  MultiResult stayed = *writer.writeAll({{"127.0.0.51#3", {{"idaddr", Value(9)}}}});
  EXPECT_EQ(addresses().at(hwidOf(3)), 3);
  ASSERT_EQ(stayed.count("127.0.0.51#3"), 1u) << resultToJson(stayed).dump();
  EXPECT_EQ(stayed.at("127.0.0.51#3").data, (Json{{"idaddr", false}}));
  EXPECT_EQ(device(3)->unitAddress(), 3);

  ring.setUnitIgnoresWrites(hwidOf(3), {});
  MultiResult moved = *writer.writeAll({{"127.0.0.51#3", {{"idaddr", Value(9)}}}});
  EXPECT_EQ(addresses().at(hwidOf(3)), 9);
  ASSERT_EQ(moved.count("127.0.0.51#9"), 1u) << resultToJson(moved).dump();
  EXPECT_EQ(moved.at("127.0.0.51#9").data, (Json{{"idaddr", true}}));
}

namespace {

class AlwaysAnswers : public EchoCheck {
 public:
  EchoResult echo(const std::string&) override { return EchoResult::reply(); }
};

}  // namespace

// A WEBAPI-only register written, the devices rebooted (which ends their sessions), then
// read back: the read-back logs in again and finds the value on the unit that applied it,
// and not on the unit that acknowledged it without applying it.
TEST(WriteAcrossAReboot, TheReadBackRenewsTheSessionAndCatchesWhatWasNotApplied) {
  const uint16_t port = testing_support::freeLoopbackPort();
  auto ring = testing_support::webRingSpec(2, "127.0.0.53");
  ring.ipapi_port = port;
  ring.uptime_seconds = 1000;
  ring.reboot_seconds = 0.1;
  ring.ring[1].ignore_writes = {"snmplp"};
  sim::FleetSpec fleet;
  fleet.interfaces = {ring};
  sim::Simulator simulator(fleet);
  simulator.start();
  testing_support::MemoryConfig config(Json{{"ipapi_port", port}, {"ipapi_timeout", 0.3}, {"scan_timeout", 0.2}});
  ConnectionParams params;
  params.ipapi_key = testing_support::kTestKey;
  params.webapi_user = "admin";
  params.webapi_pass = "admin-pw";
  params.webapi_port = simulator.webapiPort(0);
  TargetMap targets;
  targets["127.0.0.53"] = params;
  testing_support::ManualClock clock;
  DeviceManager manager(&config, clock);
  manager.loadInterfaces(targets);
  const auto devices = manager.devices();
  ASSERT_EQ(devices.size(), 2u);

  const WriteModel model = {{"127.0.0.53#1", {{"snmplp", Value(1161)}}}, {"127.0.0.53#2", {{"snmplp", Value(1161)}}}};
  MultiReadWrite writer(&config, devices);
  MultiResult written = *writer.writeAll(model);
  ASSERT_EQ(resultToJson(written), (Json{{"127.0.0.53#1", {{"device", devices[0]->toJson()}, {"data", {{"snmplp", true}}}}},
                                         {"127.0.0.53#2", {{"device", devices[1]->toJson()}, {"data", {{"snmplp", true}}}}}}));

  ResetManager(&config, devices, clock, std::make_shared<AlwaysAnswers>()).reboot(true);
  ASSERT_EQ(simulator.ring(0).dump()["ring"][0]["reboots"], 1) << simulator.ring(0).dump().dump();

  MultiReadWrite reader(&config, devices);
  applyReadBack(written, model, *reader.readBack(writtenValues(written, model)));
  EXPECT_EQ(written.at("127.0.0.53#1").data, (Json{{"snmplp", true}}));
  EXPECT_EQ(written.at("127.0.0.53#2").data, (Json{{"snmplp", false}}));
}

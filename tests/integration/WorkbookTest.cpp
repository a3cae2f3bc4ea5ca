// The settings workbook around a real read: devices of the simulator read into a
// workbook and back, and channels whose columns were deleted filled from the device.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "dedar/DeviceManager.h"
#include "dedar/managers/MultiReadWrite.h"
#include "dedar/tkdm/RegisterHelper.h"
#include "dedar/workbook/XLSXFile.h"
#include "sim/Simulator.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MemoryConfig.h"
#include "tests/support/SimFleet.h"
#include "tests/support/XlsxBuilder.h"

using namespace dedar;
using testing_support::unit;
namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kMnemonics = {"stdvnm", "cfnrno", "stimct", "stimcm", "idmaca"};

// One IPAPI ring on 127.0.0.41 with two units.
class WorkbookAgainstSimulator : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("dedar-workbook-sim-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const uint16_t port = testing_support::freeLoopbackPort();
    sim::FleetSpec fleet;
    auto ring = testing_support::ringSpec(0, "127.0.0.41");
    ring.ipapi_port = port;
    ring.ring = {unit(1, 10, 0, 150,
                      Json{{"stdvnm", "Left"}, {"cfnrno", 24}, {"stimct", {1, 2, 3}}, {"stimcm", {16.0, 20.5, 32.0}}}),
                 unit(2, 20, 0, 150, Json{{"stdvnm", "Right"}, {"stimct", {4, 5, 6}}})};
    fleet.interfaces = {ring};
    simulator_ = std::make_unique<sim::Simulator>(fleet);
    simulator_->start();
    config_ = std::make_unique<testing_support::MemoryConfig>(
        Json{{"ipapi_port", port}, {"ipapi_timeout", 0.5}, {"scan_timeout", 0.2}});
    TargetMap targets;
    targets["127.0.0.41"] = testing_support::ipapiOnly();
    manager_ = std::make_unique<DeviceManager>(config_.get());
    manager_->loadInterfaces(targets);
    ASSERT_EQ(manager_->devices().size(), 2u);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
  std::unique_ptr<sim::Simulator> simulator_;
  std::unique_ptr<testing_support::MemoryConfig> config_;
  std::unique_ptr<DeviceManager> manager_;
};

// A read value as the import gives it back: unread numbers are no value, unread texts
// "None", an unread register with channels one empty place per channel.
Value expectedBack(const std::string& mnemonic, const Json& read) {
  const Register* reg = registerLookup(mnemonic);
  if (!read.is_null()) return *Value::fromJson(read);
  if (reg->channelCount() > 1) return Value(Value::List(reg->channelCount()));
  if (reg->Type == RegisterType::ASCII || mnemonic == "idmaca") return Value("None");
  return Value();
}

}  // namespace

// An offline device (nothing read) rides along, as a fleet read with one silent
// device would have it.
TEST_F(WorkbookAgainstSimulator, ReadExportImportGivesBackEveryValue) {
  auto devices = manager_->devices();
  devices.push_back(makeDevice("Kelvo", config_.get(), "127.0.0.43", 1,
                               std::make_shared<Communicator>(config_.get(), "127.0.0.43", std::nullopt,
                                                              std::vector<Protocol>{})));
  MultiReadWrite reader(config_.get(), devices);
  const auto read = reader.readAll(kMnemonics);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->at("127.0.0.41#1").data["stimct"], Json({1, 2, 3}));
  ASSERT_TRUE(read->at("127.0.0.43#1").data["cfnrno"].is_null());

  XLSXFile workbook(*manager_);
  ASSERT_TRUE(workbook.exportFile(path("read.xlsx"), *read));
  const auto [scheme, message] = workbook.importFile(path("read.xlsx"));
  ASSERT_TRUE(scheme) << message;
  ASSERT_EQ(scheme->size(), read->size());
  for (const auto& [uid, entry] : *read) {
    const SchemeEntry& back = scheme->at(uid);
    EXPECT_EQ(back.device, uid == "127.0.0.43#1" ? nullptr : entry.device) << uid;
    ASSERT_EQ(back.data.size(), entry.data.size()) << uid;
    for (const auto& [mnemonic, value] : entry.data.items()) {
      EXPECT_EQ(back.data.at(mnemonic), expectedBack(mnemonic, value)) << uid << " " << mnemonic;
    }
  }

  // What could not be read is written nowhere: the unread device's values put on a
  // live device give no value to write.
  WriteScheme plan;
  plan["127.0.0.41#2"] = {manager_->getDevice("127.0.0.41", 2), scheme->at("127.0.0.43#1").data};
  const auto validation = MultiReadWrite::validateWrite(plan, *manager_);
  EXPECT_TRUE(validation.at("127.0.0.41#2").data.empty());
  std::vector<std::string> empty;
  for (const auto& [label, reason] : validation.at("127.0.0.41#2").not_writable) {
    if (reason == "input empty") empty.push_back(label);
  }
  EXPECT_EQ(empty, (std::vector<std::string>{"deviceName", "maxInletAmps", "inputCTratio"}));
}

// The operator deleted the column of channel 3, emptied a cell or wrote "None" in one:
// the device's present values fill those channels.
TEST_F(WorkbookAgainstSimulator, DeletedChannelColumnsKeepTheDeviceValues) {
  testing_support::writeGrid(path("edited.xlsx"), {{"DO NOT EDIT RED CELLS", "stimct", "c1", "c2", "stdvnm"},
                                                   {"", "inputCTratio", "", "", "deviceName"},
                                                   {"127.0.0.41#1", "", "7", "None", "Left"},
                                                   {"127.0.0.41#2", "", "", "9", "Right"},
                                                   {"127.0.0.42#1", "", "7", "8", "Gone"}});
  testing_support::LogCapture log;
  const auto [scheme, message] = XLSXFile(*manager_).importFile(path("edited.xlsx"));
  ASSERT_TRUE(scheme) << message;
  EXPECT_EQ(scheme->at("127.0.0.41#1").data.at("stimct"), (Value::List{7, 2, 3}));
  EXPECT_EQ(scheme->at("127.0.0.41#1").device, manager_->getDevice("127.0.0.41", 1));
  EXPECT_EQ(scheme->at("127.0.0.41#2").data.at("stimct"), (Value::List{4, 9, 6}));
  EXPECT_EQ(scheme->at("127.0.0.42#1").data.at("stimct"), (Value::List{7, 8, Value()})) << "unknown device";
  EXPECT_EQ(scheme->at("127.0.0.42#1").device, nullptr);
  EXPECT_NE(log.text().find("Mnemonic could not be read on current device"), std::string::npos);
}

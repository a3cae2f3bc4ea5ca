/*
 * Drives the configuration object through real files: a test puts a dedar_config.json in its own
 * directory, constructs DEDAR on that directory, and compares the getters, or the bytes
 * writeConfig leaves behind, with the built-in defaults. The order matters, because the outcome of
 * reading the file is already settled when the constructor returns. Presets works on top of a
 * DEDAR and stores through it, so its changes are checked by opening a second DEDAR on the same
 * directory.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "dedar/DEDAR.h"
#include "dedar/Presets.h"
#include "dedar/tkdm/RegisterHelper.h"
#include "tests/support/LogCapture.h"

using namespace dedar;
namespace fs = std::filesystem;

namespace {

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs out of each other's directory. The remove_all
    // below clears what a crashed run with the same id may have left, since a stale file would
    // change the defaults a test expects.
    dir_ = fs::temp_directory_path() / ("dedar-config-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path file() const { return dir_ / "dedar_config.json"; }
  // The temporary stream is closed at the end of the statement, so the text is on disk before a
  // DEDAR is constructed. Binary mode keeps the bytes exact for comparison with readFile().
  void writeFile(const std::string& text) const { std::ofstream(file(), std::ios::binary) << text; }
  std::string readFile() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Keys come in the iteration order of the Json, so comparing with kDefaultKeys checks their
  // order as well as their presence.
  std::vector<std::string> keysOf(const Json& json) const {
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    return keys;
  }

  fs::path dir_;
};

const std::vector<std::string> kDefaultKeys = {"ipapi_timeout",   "ipapi_yield",    "ipapi_port",       "webapi_timeout",
                                               "scan_timeout",    "cache_expire",   "file_compat_nr",   "downshift_tries",
                                               "max_threads",     "last_preset_used", "presets"};

}  // namespace

TEST_F(ConfigFile, MissingFileGivesDefaultsAndIsNotCreated) {
  DEDAR dedar(dir_.string());
  EXPECT_EQ(keysOf(dedar.getConfig()), kDefaultKeys);
  EXPECT_EQ(dedar.getConfig("ipapi_yield"), Json(0.1));
  // An unknown key gives nullopt, which callers can tell from a stored JSON null.
  EXPECT_EQ(dedar.getConfig("nope"), std::nullopt);
  EXPECT_EQ(ConfigProvider::DEFAULT_PROTOCOL_ORDER, (std::vector<Protocol>{Protocol::WEBAPI, Protocol::IPAPI}));
  // Reading must leave the directory as it was; the defaults live in memory until something is
  // saved.
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(ConfigFile, PartialFileKeepsItsValuesAndOrderAndGetsTheRest) {
  writeFile(R"({"max_threads": 10, "custom": "kept"})");
  DEDAR dedar(dir_.string());
  EXPECT_EQ(dedar.getInt("max_threads"), 10);
  // The file has no scan_timeout, so 12 is the default filled in beside the file's own values.
  EXPECT_EQ(dedar.getInt("scan_timeout"), 12);
  ASSERT_TRUE(dedar.writeConfig());
  auto written = Json::parse(readFile());
  auto keys = keysOf(written);
  // Eleven defaults plus "custom" make twelve: max_threads is in both the file and the defaults
  // and must be counted once.
  ASSERT_EQ(keys.size(), kDefaultKeys.size() + 1);
  // Keys from the file keep their places at the front, and missing defaults follow, so saving does
  // not reshuffle a hand-edited file.
  EXPECT_EQ(keys[0], "max_threads");
  EXPECT_EQ(keys[1], "custom");
  EXPECT_EQ(written["custom"], "kept");
}

TEST_F(ConfigFile, AFileOthersCanChangeIsRefused) {
  writeFile(R"({"max_threads": 10, "webapi_ca_file": "/tmp/their-ca.pem"})");
  fs::permissions(file(), fs::perms::others_write | fs::perms::group_write, fs::perm_options::add);
  {
    DEDAR dedar(dir_.string());
    ASSERT_TRUE(dedar.refusal());
    EXPECT_EQ(*dedar.refusal(), file().string() + " is writable by other users: it is not used (anyone who can change "
                                "it could make this program trust their certificates). Make it your own and writable "
                                "by you alone (chmod go-w " + file().string() + ").");
    // The file says 10, but a refused file contributes nothing, not even harmless values: 52 is
    // the default.
    EXPECT_EQ(dedar.getInt("max_threads"), 52);
    EXPECT_EQ(dedar.getText("webapi_ca_file"), "");
  }
  // Contents are unchanged, so acceptance here shows that the refusal came from the write
  // permissions alone.
  fs::permissions(file(), fs::perms::others_write | fs::perms::group_write, fs::perm_options::remove);
  EXPECT_FALSE(DEDAR(dir_.string()).refusal());
  // Giving a file away needs root, so this part is skipped for ordinary users. The write bits are
  // gone by now, which leaves ownership as the reason for refusal.
  if (::getuid() == 0 && ::chown(file().c_str(), 65534, 65534) == 0) {
    DEDAR dedar(dir_.string());
    ASSERT_TRUE(dedar.refusal());
    EXPECT_NE(dedar.refusal()->find(" belongs to another user"), std::string::npos);
    EXPECT_EQ(dedar.getInt("max_threads"), 52);
  }
}

TEST_F(ConfigFile, OwnPresetsReplaceTheDefaults) {
  writeFile(R"({"presets": {"Mine": ["stdvnm"]}})");
  DEDAR dedar(dir_.string());
  Presets presets(dedar);
  // The presets object is taken whole from the file. Merging it key by key would bring back the
  // defaults a user had deleted.
  EXPECT_EQ(presets.getKeys(), std::vector<std::string>{"Mine"});
}

TEST_F(ConfigFile, WrittenFormatIsPrettyEscapedWithoutTrailingNewline) {
  DEDAR dedar(dir_.string());
  ASSERT_TRUE(dedar.writeConfig(Json{{"last_preset_used", "Ünit"}}));
  const std::string text = readFile();
  // rfind with position 0 matches at the start only, so this is a prefix check.
  EXPECT_EQ(text.rfind("{\n    \"ipapi_timeout\": 5,\n    \"ipapi_yield\": 0.1,\n", 0), 0u) << text;
  EXPECT_NE(text.find("\"last_preset_used\": \"\\u00dcnit\",\n"), std::string::npos);
  EXPECT_NE(text.find("        \"Unit Identification\": [\n            \"idtkdm\",\n"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(DEDAR(dir_.string()).getConfig(), dedar.getConfig()) << "round trip";
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
}

TEST_F(ConfigFile, UnusableFilesLeaveDefaultsAndAreNotOverwritten) {
  // The list mixes text that is no JSON, valid JSON whose top level is not an object, and input
  // cut off halfway.
  for (const std::string text : {"", "not json", "[1, 2]", "\"text\"", "{\"a\": ", "\xff\xfe{}"}) {
    writeFile(text);
    DEDAR dedar(dir_.string());
    EXPECT_EQ(keysOf(dedar.getConfig()), kDefaultKeys) << text;
    EXPECT_EQ(readFile(), text);
  }
}

TEST_F(ConfigFile, AFileThatDoesNotParseIsLoggedByPositionOnly) {
  // The raw control character is illegal inside a JSON string, so parsing stops just after the
  // secret. An error message quoting the last token would carry it into the log.
  writeFile("{\"ipapi_port\": 7783, \"note\": \"secret-pw\x01rest");
  // Must exist before the DEDAR below, because the syntax error is logged during construction.
  testing_support::LogCapture log;
  DEDAR dedar(dir_.string());
  EXPECT_THAT(log.text(), ::testing::HasSubstr("JSON syntax error at byte"));
  EXPECT_THAT(log.text(), ::testing::Not(::testing::HasSubstr("secret-pw")));
}

TEST_F(ConfigFile, WrongTypesFallBackToDefaultsInTypedGetters) {
  writeFile(R"({"max_threads": "8", "scan_timeout": [1], "cache_expire": null, "ipapi_timeout": true, "last_preset_used": 3})");
  DEDAR dedar(dir_.string());
  EXPECT_EQ(dedar.getInt("max_threads"), 8) << "numeric text reads as its number";
  EXPECT_EQ(dedar.getInt("scan_timeout"), 12);
  EXPECT_EQ(dedar.getInt("cache_expire"), 1000);
  // A boolean is not read as 1; the default 5 is used.
  EXPECT_EQ(dedar.getNumber("ipapi_timeout"), 5);
  EXPECT_EQ(dedar.getText("last_preset_used"), "3");
}

TEST_F(ConfigFile, FailedSaveReportsFalseAndKeepsValuesInMemory) {
  DEDAR dedar((dir_ / "no" / "such" / "dir").string());
  // The new value is applied in memory before the save, and a failed save does not roll it back.
  EXPECT_FALSE(dedar.writeConfig(Json{{"max_threads", 3}}));
  EXPECT_EQ(dedar.getInt("max_threads"), 3);
}

TEST_F(ConfigFile, PresetsUpdateDeleteAndLastUsed) {
  DEDAR dedar(dir_.string());
  Presets presets(dedar);
  EXPECT_EQ(presets.getKeys().front(), "Unit Identification");
  EXPECT_EQ(presets.getPreset("Nope"), std::nullopt);
  EXPECT_EQ(presets.get_last_preset_used(), "Default template");

  // Updating an existing preset keeps its position, while a new name goes to the end.
  presets.updatePreset("Basic Settings 1", {"stdvnm"});
  presets.updatePreset("Mine", {"idfwvs", "stdvnm"});
  auto keys = presets.getKeys();
  EXPECT_EQ(keys[1], "Basic Settings 1");
  EXPECT_EQ(keys.back(), "Mine");
  presets.deletePreset("Sensors");
  presets.write_last_used_preset("Mine");

  // A fresh object knows just what is on disk, so this shows that each change was saved without a
  // separate writeConfig call.
  DEDAR reread(dir_.string());
  Presets stored(reread);
  EXPECT_EQ(stored.getPreset("Basic Settings 1"), std::vector<std::string>{"stdvnm"});
  EXPECT_EQ(stored.getPreset("Mine"), (std::vector<std::string>{"idfwvs", "stdvnm"}));
  EXPECT_EQ(stored.getPreset("Sensors"), std::nullopt);
  EXPECT_EQ(stored.get_last_preset_used(), "Mine");
}

TEST(DefaultPresets, OutputMeasurementsYieldsSixRegisters) {
  // With no such directory the defaults apply, so the preset below is the built-in one.
  DEDAR dedar("/nonexistent-dir");
  auto mnemonics = Presets(dedar).getPreset("Output Measurements");
  ASSERT_TRUE(mnemonics);
  EXPECT_EQ(mnemonics->size(), 7u);
  // Seven mnemonics resolve to six registers, so callers must not assume one register per
  // mnemonic.
  EXPECT_EQ(mnemonicsToRegisters(*mnemonics).size(), 6u);
}

/*
 * Checks the helper functions that sort device identifiers and registers, read firmware names,
 * merge JSON, organize connection targets, protect files and make text harmless to print. Most
 * tests are tables of input and expected output that need no device. The target tests build their
 * maps with targets() and read them back with keysOf(), so the order of entries is checked along
 * with their presence. The file tests work in the temporary folder under names holding the process
 * id and remove what they made.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "dedar/Files.h"
#include "dedar/Helper.h"
#include "dedar/Json.h"
#include "dedar/LogText.h"
#include "dedar/Utf8.h"

using namespace dedar;

namespace {

using Strings = std::vector<std::string>;

// Each key gets its 1-based place in the list as port, so a test can tell whose parameters an
// entry carries. A repeated key is stored once, with the port of its last occurrence.
TargetMap targets(const std::vector<std::string>& keys) {
  TargetMap map;
  int port = 1;
  for (const auto& key : keys) {
    ConnectionParams params;
    params.webapi_port = port++;  // tells the entries apart
    map[key] = params;
  }
  return map;
}

std::vector<std::string> keysOf(const TargetMap& map) {
  std::vector<std::string> keys;
  for (const auto& [key, params] : map) keys.push_back(key);
  return keys;
}

}  // namespace

// Octets and units compare as numbers, so .2 comes before .10 and #3 before #11. The uid is also
// rewritten, #007 becoming #7, and IPv6 addresses follow all IPv4 ones.
TEST(SortUIDs, NumericIPv4ThenUnit) {
  EXPECT_EQ(Helper::sortUIDs({"10.0.0.10#2", "10.0.0.2#11", "10.0.0.2#3"}),
            (Strings{"10.0.0.2#3", "10.0.0.2#11", "10.0.0.10#2"}));
  EXPECT_EQ(Helper::sortUIDs({"10.0.0.1#007", "fe80::2#1", "fe80::1#2", "9.0.0.1#1"}),
            (Strings{"9.0.0.1#1", "10.0.0.1#7", "fe80::1#2", "fe80::2#1"}));
  EXPECT_EQ(Helper::sortUIDs({}), Strings{});
}

// xxxxxx is no known register and is dropped, whereas login is kept and placed after the
// registers.
TEST(SortMnemonics, ByAddressUnknownDroppedWhitelistLast) {
  EXPECT_EQ(Helper::sortMnemonics({"login", "stdvnm", "xxxxxx", "idfwvs", "idtkdm"}),
            (Strings{"idtkdm", "idfwvs", "stdvnm", "login"}));
}

TEST(MakeOrdered, OrdersUidsAndEveryDataMap) {
  Json results = Json::parse(R"({
    "10.0.0.10#1": {"data": {"stdvnm": "b", "idfwvs": 2}, "status": "ok"},
    "10.0.0.9#1": {"data": "not a map"},
    "10.0.0.10#0": {"data": {"login": true, "xxxxxx": 1, "idtkdm": 3}}})");
  // Works in place. Mnemonics within data are sorted and unknown ones dropped; a data entry that
  // is not a map is left alone.
  Helper::makeOrdered(results);
  // Comparing the dumped text makes the order of keys count.
  EXPECT_EQ(dumpCompact(results),
            R"({"10.0.0.9#1": {"data": "not a map"}, "10.0.0.10#0": {"data": {"idtkdm": 3, "login": true}}, )"
            R"("10.0.0.10#1": {"data": {"idfwvs": 2, "stdvnm": "b"}, "status": "ok"}})");
}

// The version needs four digits, so 0251 gives 251 but a bare 251 is refused. The next two groups
// must be hexadecimal, which the G breaks, and .bin must end the name. Letter case is free, the
// build may follow - or _, and the path is kept with its folder.
TEST(Firmware, ParseFileNames) {
  struct Case {
    std::string path;
    std::optional<Firmware> expected;
  };
  const Case cases[] = {
      {"TKFW-0251-0A1B2C3D-9F8E-x_PL0042.bin", Firmware{251, "x_PL0042", "TKFW-0251-0A1B2C3D-9F8E-x_PL0042.bin"}},
      {"TKFW-251-0A1B2C3D-9F8E-x.bin", std::nullopt},
      {"/fw/rqfw-0100-0a1b2c3d-9f8e_build.BIN", Firmware{100, "build", "/fw/rqfw-0100-0a1b2c3d-9f8e_build.BIN"}},
      {"TKFW-0150-0059CC9D-EB3A_Firmware.bin", Firmware{150, "Firmware", "TKFW-0150-0059CC9D-EB3A_Firmware.bin"}},
      {"TKFW-0258-02D93D60-E5BF-200316003017_PL3017.bin",
       Firmware{258, "200316003017_PL3017", "TKFW-0258-02D93D60-E5BF-200316003017_PL3017.bin"}},
      {"XXFW-0150-0059CC9D-EB3A_Firmware.bin", std::nullopt},
      {"TKFW-0150-0059CC9G-EB3A_Firmware.bin", std::nullopt},
      {"TKFW-0150-0059CC9D-EB3A_Firmware.bin.txt", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Helper::parseFirmwareFile(c.path), c.expected) << c.path;
}

// The version number decides first, so 250 loses to 251 despite its higher PL number. Between
// equal versions the first PL number in the build counts: PL0001_PL0900 is 1 and loses to PL0002.
// Without PL numbers the earlier entry stays, and an empty list gives a zero version rather than
// an error.
TEST(Firmware, LatestVersion) {
  const Firmware older{250, "x_PL0099", "a"}, build42{251, "x_PL0042", "b"}, build43{251, "x_PL0043", "c"};
  EXPECT_EQ(Helper::latestFWVersion({older, build42, build43}), build43);
  EXPECT_EQ(Helper::latestFWVersion({build43, build42}), build43);
  const Firmware plainA{251, "x", "a"}, plainB{251, "y", "b"};
  EXPECT_EQ(Helper::latestFWVersion({plainA, plainB}), plainA);
  EXPECT_EQ(Helper::latestFWVersion({}), (Firmware{0, "PL0000", ""}));
  EXPECT_EQ(Helper::latestFWVersion({Firmware{251, "a_PL0001_PL0900", "a"}, Firmware{251, "b_PL0002", "b"}}).path, "b");
}

// 200 is still classic and 201 hybrid; 200.9 counts as 200. Text is accepted if it is a number,
// and anything else has no generation.
TEST(Firmware, GenerationAndModeNames) {
  const std::pair<Value, std::optional<std::string>> generations[] = {
      {200, "classic"}, {201, "hybrid"}, {200.9, "classic"}, {"264", "hybrid"}, {"abc", {}}, {Value(), {}}};
  for (const auto& [version, expected] : generations) EXPECT_EQ(Helper::firmwareToGeneration(version), expected);
  EXPECT_EQ(Helper::kelvoModeName(0), "Classic");
  EXPECT_EQ(Helper::kelvoModeName(27), "Twin master");
  EXPECT_EQ(Helper::kelvoModeName(39), std::nullopt);
}

TEST(Firmware, FileMD5) {
  auto path = std::filesystem::temp_directory_path() / ("dedar-md5-" + std::to_string(getpid()));
  // The temporary stream closes at the end of this statement, so the bytes are on file before they
  // are hashed.
  std::ofstream(path, std::ios::binary) << "abc";
  EXPECT_EQ(Helper::fileMD5(path.string()), "900150983cd24fb0d6963f7d28e17f72");
  std::filesystem::remove(path);
  EXPECT_THROW(Helper::fileMD5(path.string()), std::runtime_error);
}

// On a shared key the right-hand value wins but keeps the left-hand place. extract unwraps a
// container with a single entry, turns a larger object into an array of its values, and returns a
// scalar as it is.
TEST(Maps, DictMergeAndExtract) {
  auto merged = dictMerge(Json::parse(R"({"a": 1, "b": 2})"), Json::parse(R"({"c": 3, "a": 9})"));
  EXPECT_EQ(dumpCompact(merged), R"({"a": 9, "b": 2, "c": 3})");
  EXPECT_EQ(Helper::extract(Json::parse(R"({"a": 1})")), Json(1));
  EXPECT_EQ(Helper::extract(Json::parse(R"({"a": 1, "b": [2]})")), Json::parse(R"([1, [2]])"));
  EXPECT_EQ(Helper::extract(Json::object()), Json::array());
  EXPECT_EQ(Helper::extract(Json::parse(R"(["x"])")), Json("x"));
  EXPECT_EQ(Helper::extract(Json::parse(R"([1, 2])")), Json::parse(R"([1, 2])"));
  EXPECT_EQ(Helper::extract(Json(5)), Json(5));
}

TEST(Text, RemoveControlChars) {
  // The length 11 is given because the text contains a NUL. The literal is split since c and d
  // would otherwise be read as further hex digits. U+0085 is a control character and goes; U+00A0
  // is a no-break space and stays.
  EXPECT_EQ(Helper::removeControlChars(std::string("a\0b\x1f\x7f" "c\xC2\x85" "d\xC2\xA0", 11)), "abcd\xC2\xA0");
}

TEST(Addresses, ParseAndSubnet) {
  EXPECT_EQ(Helper::parseIP("10.1.2.3"), "IPv4");
  EXPECT_EQ(Helper::parseIP("fe80::1"), "IPv6");
  EXPECT_EQ(Helper::parseIP("10.1.2"), std::nullopt);
  EXPECT_EQ(Helper::parseIP("10.1.2.*"), std::nullopt);
  EXPECT_EQ(Helper::ipToSubnet("10.1.2.3"), "10.1.2.*");
  EXPECT_EQ(Helper::ipToSubnet("fe80::1"), std::nullopt);
}

TEST(OrganizeInterfaces, CoveredDuplicatesAreDropped) {
  const std::pair<Strings, Strings> cases[] = {
      {{"10.1.2.3#4", "10.1.2.3", "10.1.2.*", "10.1.2.9"}, {"10.1.2.*"}},
      {{"10.1.2.3", "10.1.2.3#4"}, {"10.1.2.3"}},
      {{"10.1.2.35", "10.1.2.3"}, {"10.1.2.35", "10.1.2.3"}},
      {{"10.1.2.3#4", "10.1.2.3#4", "10.1.2.3#5"}, {"10.1.2.3#4", "10.1.2.3#5"}},
      {{"10.1.2.3#4", "10.1.2.3"}, {"10.1.2.3"}},
      {{"10.1.2.*", "10.1.20.4"}, {"10.1.2.*", "10.1.20.4"}},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(keysOf(Helper::organizeInterfaces(targets(input))), expected);
}

TEST(SubnetsToIPs, FoundAddressesTakeTheSubnetsParameters) {
  auto map = targets({"10.1.2.*", "10.1.3.7", "10.9.9.*"});
  Helper::subnetsToIPs(map, {"10.1.2.5", "10.1.2.6", "10.1.3.7", "10.1.4.1"});
  // Checked before the lookups below, because operator[] would add a missing key.
  EXPECT_EQ(keysOf(map), (Strings{"10.1.3.7", "10.9.9.*", "10.1.2.5", "10.1.2.6"}));
  EXPECT_EQ(map["10.1.2.5"].webapi_port, 1);
  EXPECT_EQ(map["10.1.2.6"].webapi_port, 1);
  EXPECT_EQ(map["10.1.3.7"].webapi_port, 2);
}

// Files that may hold secrets end up readable by their owner alone, whatever mode an
// older file had, and keep their content; the device and configuration files too.
TEST(PrivateFiles, OwnerAloneWhateverTheFileWasBefore) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("dedar-private-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto mode = [](const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; };
  const fs::perms ownerFile = fs::perms::owner_read | fs::perms::owner_write;

  const fs::path old = dir / "old.log";
  std::ofstream(old) << "kept";
  // Wider than allowed on purpose, to show that an existing file is narrowed and not only a new
  // one created privately.
  fs::permissions(old, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(dedar::Helper::createPrivateFile(old.string()));
  EXPECT_EQ(mode(old), ownerFile);
  std::ifstream in(old);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");

  ASSERT_TRUE(dedar::Helper::createPrivateFile((dir / "new.log").string()));
  EXPECT_EQ(mode(dir / "new.log"), ownerFile);

  dedar::writeFileAtomically((dir / "devices.json").string(), "[]");
  EXPECT_EQ(mode(dir / "devices.json"), ownerFile);

  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_exec);
  ASSERT_TRUE(dedar::Helper::restrictFolderToOwner(dir.string()));
  // A folder keeps its execute bit, unlike the files, because the owner needs it to enter.
  EXPECT_EQ(mode(dir), fs::perms::owner_all);
  fs::remove_all(dir);
}

TEST(InertText, ControlCharactersAreEscapedWhereTextIsPrintedOrLogged) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Rack \x1b[2J\x1b]0;owned\x07", "Rack \\x1b[2J\\x1b]0;owned\\x07"},
      {"csi \xc2\x9b" "31m", "csi \\u009b31m"},
      {"tab\tdel\x7f", "tab\\x09del\\x7f"},
      {"bad \xff utf-8", "bad \xEF\xBF\xBD utf-8"},
      {"Grüße ✓", "Grüße ✓"},
  };
  for (const auto& [text, inert] : cases) EXPECT_EQ(escapeControls(text), inert) << text;

  // In a log record line ends stay (details follow on their own lines), nothing else.
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_formatter(inertFormatter("%& |"));
  spdlog::logger logger("inert", sink);
  // Escapes sit both in the format text and in the argument, so the formatter has to treat the
  // finished message. The newline stays, while the carriage return, which could overwrite a
  // printed line, becomes \x0d.
  logger.warn("name {}\ndetails \x1b[0m", "\x1b[31mred\r");
  EXPECT_EQ(out.str(), "name \\x1b[31mred\\x0d\ndetails \\x1b[0m |\n");
}

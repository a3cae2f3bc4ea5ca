#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "dedar/Helper.h"
#include "dedar/cli/Options.h"

using namespace dedar;
using namespace dedar::cli;

TEST(CommandLineOptions, ParsingAndRefusals) {
  auto options = parseOptions({"-t", "t.json", "-r", "IDFWVS,idsnbr", "-s", "--pretty"});
  ASSERT_TRUE(options);
  EXPECT_EQ(options->targets, "t.json");
  EXPECT_EQ(options->read, "idfwvs,idsnbr");
  EXPECT_TRUE(options->silent);
  EXPECT_TRUE(options->pretty);
  EXPECT_FALSE(parseOptions({"-s", "--debug"})->silent) << "--debug cancels silent";
  EXPECT_EQ(parseOptions({"-t"}), std::nullopt);
  EXPECT_EQ(parseOptions({"-x"}), std::nullopt);
}

TEST(CommandLineOptions, ReadAndWriteInput) {
  EXPECT_EQ(parseReadInput("idfwvs,idsnbr"), (std::vector<std::string>{"idfwvs", "idsnbr"}));
  auto writes = parseWriteInput("stdvnm=rack1,stpkdr=250,stnmcm=x");
  ASSERT_TRUE(writes);
  EXPECT_EQ(writes->at("stdvnm"), Value("rack1"));
  EXPECT_EQ(writes->at("stpkdr"), Value(250));
  EXPECT_EQ(writes->at("stnmcm"), Value()) << "does not convert: that write fails";
  EXPECT_EQ(parseWriteInput("stdvnm"), std::nullopt);
  EXPECT_EQ(parseWriteInput("stdvnm=a=b"), std::nullopt);
  EXPECT_EQ(parseWriteInput("nosuch=1"), std::nullopt);
}

TEST(CommandLineOptions, WriteValuesFromFilesAndStandardInput) {
  const std::string dir = testing::TempDir() + "/write-values-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/key.txt") << "1111111111111111\n";
  std::ofstream(dir + "/two-lines.txt") << "1111111111111111\nmore\n";
  std::vector<std::string> warnings;
  auto warn = [&](const std::string& warning) { warnings.push_back(warning); };
  auto parse = [&](const std::string& text, const std::string& input = "") {
    std::istringstream in(input);
    return parseWriteValues(text, in, warn);
  };

  auto values = parse("iarc4k=@" + dir + "/key.txt,sncmpr=-,stdvnm=@@home", "s3cret pass\r\nnext line");
  ASSERT_TRUE(std::holds_alternative<OrderedMap<Value>>(values)) << std::get<std::string>(values);
  const auto& parsed = std::get<OrderedMap<Value>>(values);
  EXPECT_EQ(parsed.at("iarc4k"), Value("1111111111111111")) << "the trailing newline dropped";
  EXPECT_EQ(parsed.at("sncmpr"), Value("s3cret pass")) << "one line of standard input";
  EXPECT_EQ(parsed.at("stdvnm"), Value("@home"));
  EXPECT_TRUE(warnings.empty());

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"iarc4k=@" + dir + "/two-lines.txt", "The value file " + dir + "/two-lines.txt of iarc4k must hold one line."},
      {"iarc4k=@" + dir + "/none.txt", "Cannot read the value of iarc4k from " + dir + "/none.txt: No such file or directory."},
      {"iarc4k=-,sncmpr=-", "Only one value can be read from standard input (\"-\")."},
      {"stdvnm", "Could not parse input"},
      {"nosuch=@x", "Could not parse input"},
  };
  for (const auto& [text, problem] : refused) {
    auto outcome = parse(text, "a\nb\n");
    ASSERT_TRUE(std::holds_alternative<std::string>(outcome)) << text;
    EXPECT_EQ(std::get<std::string>(outcome), problem);
  }

  parse("iarc4k=1111111111111111,stdvnm=rack");
  ASSERT_EQ(warnings.size(), 1u) << "a secret inline, and only that";
  EXPECT_EQ(warnings[0], "Warning: the value of iarc4k is given on the command line, where every local user can "
                         "read it and the shell's history keeps it. Give it as iarc4k=@FILE or iarc4k=- (standard "
                         "input) instead.");
  EXPECT_EQ(warnings[0].find("1111111111111111"), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(SecretsInMemory, TheProcessCanBeMadeNonDumpable) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(Helper::protectMemoryFromDumps() && prctl(PR_GET_DUMPABLE) == 0 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(CommandLineTargets, OnlyTheLastPartOfAnIPv4AddressMayBeAWildcard) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"10.1.2.*", true},   {"127.0.0.*", true}, {"10.1.*.7", false}, {"*.1.2.3", false},
      {"10.1.*.*", false},  {"10.1.2.1*", false}, {"fe80::*", false},  {"10.1.2.*#3", false},
      {"10.1.2.3", false},  {"abc.*", false}};
  for (const auto& [key, accepted] : cases) {
    EXPECT_EQ(isSubnetTarget(key), accepted) << key;
    const std::string file = "{\"" + key + "\": {\"ipapi_key\": \"1234567890123456\"}}";
    if (key.find('*') == std::string::npos) continue;
    if (accepted) {
      EXPECT_EQ(parseTargets(file).size(), 1u) << key;
    } else {
      try {
        parseTargets(file);
        ADD_FAILURE() << key << " was accepted, and what a scan found there would be dropped";
      } catch (const std::invalid_argument& error) {
        EXPECT_NE(std::string(error.what()).find("last part"), std::string::npos) << error.what();
      }
    }
  }
}

// What the command line and the window read: refused files say why, and a huge file is
// refused before it is read whole.
TEST(CommandLineTargets, FilesThatCannotBeUsedSayWhy) {
  const std::string dir = testing::TempDir() + "/targets-files-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string good = dir + "/good.json";
  std::ofstream(good) << R"({"10.1.2.3": {"ipapi_key": "1234567890123456"}, "10.1.2.3#4": {"ipapi_key": "1234567890123456"}})";
  EXPECT_EQ(readTargetsFile(good).size(), 2u) << "read as written; duplicates are the caller's to filter";
  const std::string huge = dir + "/huge.json";
  std::ofstream(huge) << "{}";
  std::filesystem::resize_file(huge, MAX_TARGETS_FILE_BYTES + 1);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir + "/missing.json", "cannot read " + dir + "/missing.json"},
      {dir, "cannot read " + dir + ": a folder, not a file"},
      {huge, huge + " is larger than 16 MiB, too big for a targets file"},
  };
  for (const auto& [path, reason] : cases) {
    try {
      readTargetsFile(path);
      ADD_FAILURE() << path << " was accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(error.what(), reason);
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(CommandLineWrites, UnitAddressOnlyToOneUnitTarget) {
  auto targets = [](std::vector<std::string> keys) {
    TargetMap map;
    for (const auto& key : keys) map[key] = ConnectionParams{};
    return map;
  };
  EXPECT_EQ(unitAddressTargetProblem(targets({"10.1.2.3#4"})), std::nullopt);
  for (const auto& keys : std::vector<std::vector<std::string>>{
           {"10.1.2.3"}, {"10.1.2.*"}, {"10.1.2.3#4", "10.1.2.9#1"}, {}}) {
    auto problem = unitAddressTargetProblem(targets(keys));
    ASSERT_TRUE(problem) << keys.size();
    EXPECT_NE(problem->find("single unit target (IP#unit)"), std::string::npos) << *problem;
  }
}

TEST(CommandLineWrites, RefusedValuesAreReportedFalse) {
  const OrderedMap<Value> asked{{"idaddr", Value(8)},
                                {"stdvnm", Value("rack")},
                                {"stblsu", Value(1)},
                                {"usname", Value(Value::List{"a"})},
                                {"uspswd", Value(Value::List{"b"})}};
  const OrderedMap<Value> accepted{{"idaddr", Value(8)}, {"login", Value(Value::List{})}, {"stdvnm", Value("rack")}};
  const Json written = Json::parse(R"({"idaddr": true, "login": true, "stdvnm": false})");
  EXPECT_EQ(writeStatuses(asked, accepted, written),
            Json::parse(R"({"idaddr": true, "stdvnm": false, "stblsu": false, "usname": true, "uspswd": true})"));
  EXPECT_EQ(writeStatuses(asked, {}, Json::object()),
            Json::parse(R"({"idaddr": false, "stdvnm": false, "stblsu": false, "usname": false, "uspswd": false})"))
      << "nothing accepted, nothing true";
}

/*
 * Checks how text given on the command line turns into options, register names, register writes
 * and targets, and fixes the exact wording of many refusals. parseOptions gathers the raw text of
 * a list, parseReadInput and parseWriteInput split it, and parseWriteValues also takes values from
 * files or a stream. On the targets side, parseTargets applies the key and protocol rules, and
 * readTargetsFile starts from a path. Problems come back as an empty optional with a message, as a
 * string in a variant, or as std::invalid_argument, so the checks differ in form. The tests share
 * no state, and those that write files use a folder of their own.
 */
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "dedar/Helper.h"
#include "dedar/cli/Options.h"
#include "dedar/tkdm/RegisterHelper.h"

using namespace dedar;
using namespace dedar::cli;

TEST(CommandLineOptions, ParsingAndRefusals) {
  // The read list comes back in lower case but still as one string: "IDFWVS,idsnbr" gives
  // "idfwvs,idsnbr". Splitting it is left to parseReadInput.
  auto options = parseOptions({"-t", "t.json", "-r", "IDFWVS,idsnbr", "-s", "--pretty"});
  ASSERT_TRUE(options);
  EXPECT_EQ(options->targets, "t.json");
  EXPECT_EQ(options->read, "idfwvs,idsnbr");
  EXPECT_TRUE(options->silent);
  EXPECT_TRUE(options->pretty);
  EXPECT_FALSE(parseOptions({"-s", "--debug"})->silent) << "--debug cancels silent";
  // An empty optional stands for a refusal, here for an option with no value after it and for an
  // unknown option.
  EXPECT_EQ(parseOptions({"-t"}), std::nullopt);
  EXPECT_EQ(parseOptions({"-x"}), std::nullopt);
}

TEST(CommandLineOptions, ReadAndWriteInput) {
  EXPECT_EQ(parseReadInput("idfwvs,idsnbr"), (std::vector<std::string>{"idfwvs", "idsnbr"}));
  // Each value is converted to its register's type, so 250 becomes a number and rack1 stays text.
  // A value that does not convert leaves an empty Value under its name, and the rest of the list
  // still parses.
  auto writes = parseWriteInput("stdvnm=rack1,stpkdr=250,stnmcm=x");
  ASSERT_TRUE(writes);
  EXPECT_EQ(writes->at("stdvnm"), Value("rack1"));
  EXPECT_EQ(writes->at("stpkdr"), Value(250));
  EXPECT_EQ(writes->at("stnmcm"), Value()) << "does not convert: that write fails";
  // Unlike a value that does not convert, a pair without "=", a second "=" or an unknown name
  // refuses the whole list.
  EXPECT_EQ(parseWriteInput("stdvnm"), std::nullopt);
  EXPECT_EQ(parseWriteInput("stdvnm=a=b"), std::nullopt);
  EXPECT_EQ(parseWriteInput("nosuch=1"), std::nullopt);
}

TEST(CommandLineOptions, WriteValuesFromFilesAndStandardInput) {
  // The process id in the folder's name keeps test runs going on at the same time out of each
  // other's files.
  const std::string dir = testing::TempDir() + "/write-values-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  // The stream is a temporary, destroyed at the end of the statement, so the text is flushed and
  // the file closed before anything reads it.
  std::ofstream(dir + "/key.txt") << "1111111111111111\n";
  std::ofstream(dir + "/two-lines.txt") << "1111111111111111\nmore\n";
  std::vector<std::string> warnings;
  // Warnings pile up over all calls of parse in this test, so the count near its end also covers
  // the refused inputs.
  auto warn = [&](const std::string& warning) { warnings.push_back(warning); };
  // Each call gets a fresh stream in place of standard input. The result holds either the parsed
  // map or the text of the problem.
  auto parse = [&](const std::string& text, const std::string& input = "") {
    std::istringstream in(input);
    return parseWriteValues(text, in, warn);
  };

  // Three forms in one list: "@" with a path reads a file, "-" reads standard input, and "@@"
  // stands for a plain "@" at the start of a value. The input line ends in "\r\n" to show that the
  // carriage return is dropped too.
  auto values = parse("iarc4k=@" + dir + "/key.txt,sncmpr=-,stdvnm=@@home", "s3cret pass\r\nnext line");
  // Reading the string alternative would throw when the map is held, but the streamed message is
  // evaluated only if the assertion fails.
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
  };
  for (const auto& [text, problem] : refused) {
    // The input has two lines, so the refusal of two "-" values comes from the rule and not from
    // running out of input.
    auto outcome = parse(text, "a\nb\n");
    ASSERT_TRUE(std::holds_alternative<std::string>(outcome)) << text;
    EXPECT_EQ(std::get<std::string>(outcome), problem);
  }

  // Both values are given inline, yet only iarc4k causes a warning, since stdvnm is no secret.
  parse("iarc4k=1111111111111111,stdvnm=rack");
  ASSERT_EQ(warnings.size(), 1u) << "a secret inline, and only that";
  EXPECT_EQ(warnings[0], "Warning: the value of iarc4k is given on the command line, where every local user can "
                         "read it and the shell's history keeps it. Give it as iarc4k=@FILE or iarc4k=- (standard "
                         "input) instead.");
  // The warning must not repeat the value, or it would spread the secret to wherever the output
  // goes.
  EXPECT_EQ(warnings[0].find("1111111111111111"), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(SecretsInMemory, TheProcessCanBeMadeNonDumpable) {
  // The dumpable flag belongs to the whole process, so a child changes it and the test runner
  // keeps its own setting.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit status, 0 when the call succeeded and the kernel confirms
  // the flag is off. _exit leaves at once, without running the exit handlers and stream flushes
  // inherited from the parent.
  if (child == 0) _exit(Helper::protectMemoryFromDumps() && prctl(PR_GET_DUMPABLE) == 0 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // WIFEXITED comes first because the exit status means something only if the child was not ended
  // by a signal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Mistakes in the command line say which option and what is wrong; lists given twice
// merge as one list would.
TEST(CommandLineOptions, MistakesAreNamedAndListsMerge) {
  // The last two cases differ by one comma: "idfwvs," ends as an unfinished list, so the stray
  // word after it brings the hint about quotes instead of the general message.
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"--prety"}, "unknown option '--prety'"},
      {{"-t"}, "option '-t' needs a value"},
      {{"-t", "a.json", "-t", "b.json"}, "option '-t' given twice"},
      {{"-r", "idfwvs", "stdvnm"}, "unexpected argument 'stdvnm' (options come with a dash, such as -t FILE)"},
      {{"-r", "idfwvs,", "stdvnm"},
       "unexpected argument 'stdvnm': a list with blanks after its commas needs quotes, as in -r \"idfwvs, stdvnm\""},
  };
  for (const auto& [arguments, expected] : refused) {
    std::string problem;
    EXPECT_EQ(parseOptions(arguments, &problem), std::nullopt) << expected;
    EXPECT_EQ(problem, expected);
  }
  // Repeated -r and -w values are joined with a comma, whereas a second -t is refused above. The
  // write pairs are still raw text here; parseWriteInput takes them apart later.
  auto merged = parseOptions({"-r", "idfwvs", "-r", "STDVNM", "-w", "a=1", "-w", "b=2"});
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->read, "idfwvs,stdvnm");
  EXPECT_EQ(merged->write, "a=1,b=2");
  EXPECT_TRUE(parseOptions({"--version"})->version);

  // These arguments all parse one by one; what is judged is whether they go together. The first
  // case asks for neither a read nor a write, the second for both, and an empty optional means the
  // combination is accepted.
  const std::vector<std::pair<std::vector<std::string>, std::optional<std::string>>> combinations = {
      {{"-t", "t.json"}, "Invalid Read/Write input"},
      {{"-r", "idfwvs", "-w", "stdvnm=a"}, "Invalid Read/Write input"},
      {{"-w", "stdvnm=a", "--reboot"}, "--reboot goes with a workbook write (--write-xlsx)"},
      {{"-r", "idfwvs", "--xlsx", "x.xlsx"}, std::nullopt},
  };
  for (const auto& [arguments, expected] : combinations) {
    const auto problem = combinationProblem(*parseOptions(arguments));
    // The message is wrapped in an optional by hand because a plain string and std::nullopt have
    // no common type for the conditional operator.
    EXPECT_EQ(problem ? std::optional<std::string>(problem->message) : std::nullopt, expected);
  }
}

TEST(CommandLineOptions, ListsAsPeopleTypeThem) {
  // Blanks around names are trimmed and the empty entry after the last comma is dropped, leaving
  // two names.
  EXPECT_EQ(parseReadInput("idfwvs, stdvnm ,"), (std::vector<std::string>{"idfwvs", "stdvnm"}));
  EXPECT_EQ(readInputProblem({"idfwvs", "stdvnm"}), std::nullopt);
  // Unknown names are gathered into one message. A suggestion appears only where a known name is
  // close: idfwvx is one letter away from idfwvs, while zzzzzzzzzz is near nothing.
  EXPECT_EQ(readInputProblem({"idfwvx", "zzzzzzzzzz"}),
            "unknown register names idfwvx (did you mean idfwvs?), zzzzzzzzzz; tkdm-export lists every register");
  EXPECT_EQ(readInputProblem({}), "no register names given");

  auto writes = parseWriteInput("stdvnm=Rack 12, stpkdr=250");
  ASSERT_TRUE(writes);
  EXPECT_EQ(writes->at("stdvnm"), Value("Rack 12")) << "blanks inside a value stay";
  EXPECT_EQ(writes->at("stpkdr"), Value(250));
  // A lone "," holds nothing but empty entries, which are skipped, so it counts as no pairs at all
  // and not as a pair without "=".
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"stdvnm=a, stpkdr", "\"stpkdr\": no \"=\"; write NAME=VALUE"},
      {"stdvnm=a=b", "\"stdvnm=a=b\": more than one \"=\"; a value cannot hold \"=\""},
      {"stdvnx=1,nosuch=2", "unknown register names stdvnx (did you mean stdvnm?), nosuch; tkdm-export lists every "
                            "register"},
      {",", "no NAME=VALUE pairs given"},
  };
  for (const auto& [text, expected] : refused) {
    std::string problem;
    EXPECT_EQ(parseWriteInput(text, &problem), std::nullopt) << text;
    EXPECT_EQ(problem, expected);
  }
}

// A refusal names a secret register's pair as NAME=***: no part of the secret, not
// even the piece a comma cut off, comes back in a message.
TEST(CommandLineOptions, RefusalsNeverRepeatASecret) {
  // A comma inside a secret splits it, and the leftover piece is blamed on the secret before it.
  // Even "ret=x", which looks like a pair, is treated that way, so "ret" never shows. The last
  // case shows that the register is recognised in capitals and named as it was typed.
  const std::vector<std::pair<std::string, std::string>> writes = {
      {"uspswd=Pa=ss1", "\"uspswd=***\": more than one \"=\"; a value cannot hold \"=\"; give it as uspswd=@FILE or "
                        "uspswd=- (standard input)"},
      {"stdvnm=x, uspswd=Sec,ret", "\"uspswd=***\": a value cannot hold \",\"; give it as uspswd=@FILE or uspswd=- "
                                   "(standard input)"},
      {"uspswd=Sec,ret=x", "\"uspswd=***\": a value cannot hold \",\"; give it as uspswd=@FILE or uspswd=- "
                           "(standard input)"},
      {"USPSWD=Pa=ss1", "\"USPSWD=***\": more than one \"=\"; a value cannot hold \"=\"; give it as USPSWD=@FILE or "
                        "USPSWD=- (standard input)"},
  };
  for (const auto& [text, expected] : writes) {
    std::string problem;
    EXPECT_EQ(parseWriteInput(text, &problem), std::nullopt) << text;
    EXPECT_EQ(problem, expected);
  }
  auto followed = parseWriteInput("uspswd=Secret,stdvnm=rack");
  ASSERT_TRUE(followed) << "a register after a secret is a pair of its own";
  EXPECT_EQ(followed->at("stdvnm"), Value("rack"));

  // parseOptions masks secrets as well, both in the stray argument and in the list it suggests. In
  // the third case "uspswd=Sec,ret," shrinks to a single "uspswd=***", so the piece after the
  // comma is hidden too.
  const std::vector<std::pair<std::vector<std::string>, std::string>> arguments = {
      {{"-w", "uspswd=Secret,", "stdvnm=x"},
       "unexpected argument 'stdvnm=x': a list with blanks after its commas needs quotes, as in -w \"uspswd=***, "
       "stdvnm=x\""},
      {{"-w", "stdvnm=x,", "uspswd=Secret"},
       "unexpected argument 'uspswd=***': a list with blanks after its commas needs quotes, as in -w \"stdvnm=x, "
       "uspswd=***\""},
      {{"-w", "uspswd=Sec,ret,", "stdvnm=x"},
       "unexpected argument 'stdvnm=x': a list with blanks after its commas needs quotes, as in -w \"uspswd=***, "
       "stdvnm=x\""},
      {{"-t", "t.json", "sncmpr=Secret"},
       "unexpected argument 'sncmpr=***' (options come with a dash, such as -t FILE)"},
  };
  for (const auto& [given, expected] : arguments) {
    std::string problem;
    EXPECT_EQ(parseOptions(given, &problem), std::nullopt) << expected;
    EXPECT_EQ(problem, expected);
  }
}

TEST(CommandLineOptions, RefusalsNameRegistersByMnemonic) {
  // Longer names are turned into register mnemonics, and a name that matches no register passes
  // through unchanged.
  EXPECT_EQ(refusalMnemonic("peakDuration"), "stpkdr");
  EXPECT_EQ(refusalMnemonic("unitAddress"), "idaddr");
  EXPECT_EQ(refusalMnemonic("unlock"), "swounl");
  EXPECT_EQ(refusalMnemonic("login"), "login") << "no register of that name";
  // The reason follows from the register's type. stimcm takes three values, which one NAME=VALUE
  // pair cannot carry, so its message points to the workbook.
  EXPECT_EQ(invalidInputReason(*registerLookup("stpkdr")), "invalid input: a whole number");
  EXPECT_EQ(invalidInputReason(*registerLookup("stnmcm")), "invalid input: a decimal number");
  EXPECT_EQ(invalidInputReason(*registerLookup("stdvnm")), "invalid input: a text");
  EXPECT_EQ(invalidInputReason(*registerLookup("stimcm")),
            "invalid input: 3 values, one per channel (write it with --write-xlsx)");
}

// Every key is an address, a unit or a subnet, checked when the file is read.
TEST(CommandLineTargets, KeysAreAddressesUnitsOrSubnets) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"10.1.2.3", std::nullopt},
      {"fe80::1", std::nullopt},
      {"10.1.2.3#0", std::nullopt},
      {"10.1.2.3#65535", std::nullopt},
      {"10.1.2.*", std::nullopt},
      {"localhost", "not an IP address; give the interface's address (host names are not looked up), a unit as "
                    "IP#unit or a subnet as 10.1.2.*"},
      {"127.0.0.300", "not a valid IPv4 address (four numbers from 0 to 255, as in 10.1.2.3)"},
      {"10.1.2.3#65536", "the unit after \"#\" must be a unit address from 0 to 65535"},
      {"10.1.2.3#", "the unit after \"#\" must be a unit address from 0 to 65535"},
      {"10.1.2.3#-1", "the unit after \"#\" must be a unit address from 0 to 65535"},
  };
  for (const auto& [key, expected] : cases) {
    EXPECT_EQ(targetKeyProblem(key), expected) << key;
    // The same key also goes through a whole targets file, where the refusal must carry the same
    // reason after "target KEY: ".
    const std::string file = "{\"" + key + "\": {\"ipapi_key\": \"1234567890123456\"}}";
    try {
      parseTargets(file);
      EXPECT_FALSE(expected) << key << " was accepted";
    } catch (const std::invalid_argument& error) {
      // If a key that should be accepted throws, value_or supplies an empty reason, so the
      // comparison fails and shows the message.
      EXPECT_EQ(error.what(), "target " + key + ": " + expected.value_or("")) << key;
    }
  }
  try {
    parseTargets("{\"10.1.2.3\": {},\n  \"10.1.2.4\" {}}");
    ADD_FAILURE() << "not JSON, accepted";
  } catch (const std::invalid_argument& error) {
    // Searching backwards from position 0 tests only the start of the message, so the JSON
    // parser's own wording may change without breaking this.
    EXPECT_EQ(std::string(error.what()).rfind("the targets file is not valid JSON: line 2, column 14: ", 0), 0u)
        << error.what();
  }
}

// Protocol names are read once, where the targets are read; the records carry the
// protocols and write their names back unchanged.
TEST(CommandLineTargets, ProtocolNamesBecomeProtocolsAndUnknownOnesAreRefused) {
  const auto targets = parseTargets(R"({"10.1.2.3": {"dontUse": ["IPAPI", "WEBAPI"]},
                                        "10.1.2.4": {"ipapi_key": "1234567890123456", "dontUse": ["WEBAPI"]}})");
  EXPECT_EQ(targets.at("10.1.2.3").dontUse, (std::vector<Protocol>{Protocol::IPAPI, Protocol::WEBAPI}));
  EXPECT_FALSE(targets.at("10.1.2.4").uses(Protocol::WEBAPI));
  EXPECT_TRUE(targets.at("10.1.2.4").uses(Protocol::IPAPI));
  EXPECT_EQ(targets.at("10.1.2.4").toJson()["dontUse"], Json::array({"WEBAPI"}));
  // A record written to JSON and read back must equal the original, so the protocols survive the
  // trip in both directions.
  EXPECT_EQ(ConnectionParams::fromJson(targets.at("10.1.2.3").toJson()), targets.at("10.1.2.3"));
  // Names must match exactly: "ipapi" is refused although "IPAPI" just before it in the list is
  // fine, and so is an empty name. The message quotes the entry at fault.
  for (const char* name : {"SNMP", "ipapi", ""}) {
    try {
      parseTargets(std::string(R"({"10.1.2.3": {"dontUse": ["IPAPI", ")") + name + R"("]}})");
      ADD_FAILURE() << name << " was accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(error.what(), std::string("target 10.1.2.3: unknown protocol \"") + name + "\" in dontUse");
    }
  }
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
      // A subnet stays one entry under its own key; parsing does not expand it into addresses.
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
  // The file grows to one byte past the limit without its content being written here. Its padding
  // is not JSON, so getting the size message shows that the size is checked before parsing.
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
  // Only the keys matter to this check, so default connection settings are enough.
  auto targets = [](std::vector<std::string> keys) {
    TargetMap map;
    for (const auto& key : keys) map[key] = ConnectionParams{};
    return map;
  };
  EXPECT_EQ(unitAddressTargetProblem(targets({"10.1.2.3#4"})), std::nullopt);
  // Refused in turn: an address without a unit, a subnet, two units at once, and no target at all.
  for (const auto& keys : std::vector<std::vector<std::string>>{
           {"10.1.2.3"}, {"10.1.2.*"}, {"10.1.2.3#4", "10.1.2.9#1"}, {}}) {
    auto problem = unitAddressTargetProblem(targets(keys));
    ASSERT_TRUE(problem) << keys.size();
    EXPECT_NE(problem->find("single unit target (IP#unit)"), std::string::npos) << *problem;
  }
}

TEST(CommandLineWrites, RefusedValuesAreReportedFalse) {
  // The five cover the possible outcomes: idaddr is accepted and written, stdvnm is accepted but
  // its write failed, and stblsu was never accepted. usname and uspswd are missing from the
  // accepted map under their own names and take their result from "login".
  const OrderedMap<Value> asked{{"idaddr", Value(8)},
                                {"stdvnm", Value("rack")},
                                {"stblsu", Value(1)},
                                {"usname", Value(Value::List{"a"})},
                                {"uspswd", Value(Value::List{"b"})}};
  const OrderedMap<Value> accepted{{"idaddr", Value(8)}, {"login", Value(Value::List{})}, {"stdvnm", Value("rack")}};
  const Json written = Json::parse(R"({"idaddr": true, "login": true, "stdvnm": false})");
  // "login" was not asked for, so it does not appear in the result; its true is passed on to
  // usname and uspswd.
  EXPECT_EQ(writeStatuses(asked, accepted, written),
            Json::parse(R"({"idaddr": true, "stdvnm": false, "stblsu": false, "usname": true, "uspswd": true})"));
  EXPECT_EQ(writeStatuses(asked, {}, Json::object()),
            Json::parse(R"({"idaddr": false, "stdvnm": false, "stblsu": false, "usname": false, "uspswd": false})"))
      << "nothing accepted, nothing true";
}

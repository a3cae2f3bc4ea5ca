#include <gtest/gtest.h>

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

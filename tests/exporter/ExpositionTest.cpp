/*
 * Checks the exporter's text handling and start-up checks without any device: literal input goes
 * in, and exact text, a parsed value or an exception comes back. It starts with label values and
 * numbers, goes on to the exposition that groups samples by family, then to the scrape timeout,
 * the command line and the configuration file, and ends with an Exporter that is built but reads
 * no ring. The configuration test rewrites one file and loads it anew at each step, so the order
 * of its steps matters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "dedar/DEDAR.h"
#include "dedar/exporter/Exporter.h"
#include "dedar/exporter/Exposition.h"
#include "dedar/exporter/Options.h"
#include "tests/support/MemoryConfig.h"

using namespace dedar;
using namespace dedar::exporter;

namespace {

TEST(LabelValue, DeviceTextsCannotBreakTheFormat) {
  struct Case {
    std::string raw;
    std::string escaped;
  };
  // A newline survives as a backslash and an n, while tab and carriage return become blanks and
  // nothing is left of a trailing DEL or of blanks at the ends. Each invalid UTF-8 byte gives one
  // U+FFFD (EF BF BD), so two bad bytes give two. The padded name needs its length of 7, as a
  // plain literal would end at the first NUL. Unescaped, the last text would close its label and
  // start metric lines of its own.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"web\"01", "web\\\"01"},
      {"db\\02", "db\\\\02"},
      {"two\nlines", "two\\nlines"},
      {"tab\tand\rreturn\x7f", "tab and return"},
      {std::string("name\0\0\0", 7), "name"},  // device padding
      {"  spaced  ", "spaced"},
      {"bad \xff\xfe utf8", "bad \xEF\xBF\xBD\xEF\xBF\xBD utf8"},
      {"\"}\n# TYPE x counter\nx 1", "\\\"}\\n# TYPE x counter\\nx 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeLabelValue(c.raw), c.escaped) << c.raw;
}

TEST(LabelValue, LongTextsAreCutWithoutSplittingACharacter) {
  const std::string euros(200, 'a');
  // None of these letters needs an escape, so the result is exactly as long as the default limit.
  // The 200 letters must not become fewer than that limit.
  EXPECT_EQ(escapeLabelValue(euros).size(), MAX_LABEL_VALUE_BYTES);
  // 'é' is two bytes: a cut at an odd length drops the half character.
  std::string accented;
  for (int n = 0; n < 100; ++n) accented += "\xC3\xA9";
  const std::string cut = escapeLabelValue(accented, 5);
  EXPECT_EQ(cut, "\xC3\xA9\xC3\xA9");
  // Escapes are added after the cut, so a quote at the end is never half escaped.
  EXPECT_EQ(escapeLabelValue("abcd\"efgh", 5), "abcd\\\"");
}

TEST(SampleValue, WholeNumbersExactlyOthersShortest) {
  EXPECT_EQ(formatSampleValue(0), "0");
  EXPECT_EQ(formatSampleValue(1080000000), "1080000000");
  EXPECT_EQ(formatSampleValue(2.25), "2.25");
  // The sum is not the double nearest to 0.3, so the shortest text that reads back as the same
  // double needs 17 digits. For 0.016 three decimals are enough.
  EXPECT_EQ(formatSampleValue(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(formatSampleValue(0.016), "0.016");
}

TEST(Exposition, FamiliesStayTogetherAndEmptyOnesAreLeftOut) {
  Exposition out;
  // Families are written in the order of their declaration, not of their samples: b_total comes
  // first although a gets the first sample. In help texts the backslash is doubled and the
  // apostrophe stays as it is.
  out.family("b_total", "B's help\\with a backslash", MetricType::Counter);
  out.family("a", "A.", MetricType::Gauge);
  out.family("never", "No samples.", MetricType::Gauge);
  out.sample("a", {{"x", "1"}}, 1);
  out.sample("b_total", {}, 2);
  out.sample("a", {{"x", "2"}}, 3);
  Exposition other;
  other.family("a", "Another help is ignored.", MetricType::Gauge);
  other.family("s", "S.", MetricType::Summary);
  other.sample("a", {{"x", "3"}}, 4);
  // The suffix goes on the sample's name only: the line reads s_sum while HELP and TYPE keep s.
  other.sample("s", {}, 1.5, "_sum");
  // Samples of a family both sides know are appended to it under the first help text, and a new
  // family such as s goes to the end.
  out.merge(other);
  EXPECT_EQ(out.text(),
            "# HELP b_total B's help\\\\with a backslash\n# TYPE b_total counter\nb_total 2\n"
            "# HELP a A.\n# TYPE a gauge\na{x=\"1\"} 1\na{x=\"2\"} 3\na{x=\"3\"} 4\n"
            "# HELP s S.\n# TYPE s summary\ns_sum 1.5\n");
  // A sample needs its family declared first, since its TYPE line could not be written otherwise.
  EXPECT_THROW(out.sample("undeclared", {}, 1), std::logic_error);
}

TEST(ProbeTimeout, StaysBelowPrometheusScrapeTimeout) {
  EXPECT_DOUBLE_EQ(Exporter::probeTimeout(""), Exporter::MAX_PROBE_SECONDS);
  EXPECT_DOUBLE_EQ(Exporter::probeTimeout("10"), Exporter::MAX_PROBE_SECONDS);
  EXPECT_DOUBLE_EQ(Exporter::probeTimeout("60"), Exporter::MAX_PROBE_SECONDS);
  // The header's seconds are shortened to leave time for the reply, but not by a fixed amount: 5
  // loses 0.5, while 1 loses only 0.2. Empty, unreadable and negative texts count as no header and
  // give the maximum.
  EXPECT_DOUBLE_EQ(Exporter::probeTimeout("5"), 4.5);
  EXPECT_DOUBLE_EQ(Exporter::probeTimeout("1"), 0.8);
  EXPECT_DOUBLE_EQ(Exporter::probeTimeout("nonsense"), Exporter::MAX_PROBE_SECONDS);
  EXPECT_DOUBLE_EQ(Exporter::probeTimeout("-3"), Exporter::MAX_PROBE_SECONDS);
}

TEST(Options, CommandLine) {
  auto options = parseOptions({"--targets", "t.json"});
  EXPECT_EQ(options.listen, "127.0.0.1:9853");
  EXPECT_FALSE(options.all);
  options = parseOptions({"--targets", "t.json", "--listen", "[::1]:9100", "--config", "c.json", "--all"});
  EXPECT_EQ(options.config, "c.json");
  EXPECT_TRUE(options.all);
  EXPECT_TRUE(parseOptions({"--version"}).version);
  // The brackets only separate an IPv6 address from the port, so they are not part of the host.
  EXPECT_EQ(parseListenAddress("[::1]:9100").host, "::1");
  EXPECT_EQ(parseListenAddress("0.0.0.0:80").port, 80);

  // Each entry pairs arguments with a part of the message they must cause. The last one is refused
  // because without brackets the final colon could belong to the address as well as to the port.
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{}, "--targets FILE is required"},
      {{"--targets"}, "option '--targets' needs a value"},
      {{"--targets", "t", "--verbose"}, "unknown option '--verbose'"},
      {{"--targets", "t", "--listen", "9853"}, "ADDRESS:PORT"},
      {{"--targets", "t", "--listen", "127.0.0.1:"}, "ADDRESS:PORT"},
      {{"--targets", "t", "--listen", "127.0.0.1:99999"}, "from 1 to 65535"},
      {{"--targets", "t", "--listen", "127.0.0.1:0"}, "from 1 to 65535"},
      {{"--targets", "t", "--listen", "::1:9853"}, "in brackets"},
  };
  for (const auto& [arguments, message] : refused) {
    try {
      parseOptions(arguments);
      ADD_FAILURE() << "accepted " << message;
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
    }
  }
}

TEST(Options, ConfigurationFileErrorsSayWhatIsWrong) {
  const std::string path = std::string(std::getenv("TEST_TMPDIR") ? std::getenv("TEST_TMPDIR") : "/tmp") +
                           "/exporter-config.json";
  // The stream is a temporary, destroyed at the end of the statement, so the text is flushed and
  // the file closed before a FileConfig opens it.
  auto write = [&](const std::string& text) { std::ofstream(path, std::ios::trunc) << text; };
  write("{\"ipapi_timeout\": 0.5}");
  EXPECT_DOUBLE_EQ(FileConfig(path).getNumber("ipapi_timeout"), 0.5);
  EXPECT_DOUBLE_EQ(FileConfig(path).getNumber("scan_timeout"), 12);  // the defaults stay
  write("{\"ipapi_factory_key\": \"SECRETSECRET1234\" oops");
  try {
    FileConfig config(path);
    ADD_FAILURE();
  } catch (const std::invalid_argument& error) {
    EXPECT_NE(std::string(error.what()).find("not valid JSON"), std::string::npos);
    // The message may end up in a log, so it must not quote the file's text, which can hold keys.
    EXPECT_EQ(std::string(error.what()).find("SECRET"), std::string::npos) << error.what();
  }
  write("[1, 2]");
  // The braces are needed: FileConfig(path) as a statement of its own would declare a variable
  // named path.
  EXPECT_THROW(FileConfig{path}, std::invalid_argument);
  EXPECT_THROW(FileConfig{path + ".missing"}, std::invalid_argument);

  // One others can change could point the exporter at their certificates: it stops
  // with the command line's message instead of running on the defaults.
  write("{\"webapi_ca_file\": \"/tmp/their-ca.pem\"}");
  std::filesystem::permissions(path, std::filesystem::perms::others_write, std::filesystem::perm_options::add);
  try {
    FileConfig config(path);
    ADD_FAILURE();
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()), *configFileRefusal(path));
    EXPECT_NE(std::string(error.what()).find(path + " is writable by other users"), std::string::npos);
  }
  // The same file loads once the permission is gone, which shows that the permission alone caused
  // the refusal. Rewriting a file keeps its mode, so a later run would also fail early if the bit
  // stayed.
  std::filesystem::permissions(path, std::filesystem::perms::others_write, std::filesystem::perm_options::remove);
  EXPECT_EQ(FileConfig(path).getText("webapi_ca_file"), "/tmp/their-ca.pem");
}

TEST(Exporter, RefusesTargetsItCannotProbe) {
  testing_support::MemoryConfig config;
  EXPECT_THROW(Exporter(&config, TargetMap{}), std::invalid_argument);
  TargetMap wildcard;
  wildcard["10.1.2.*"] = ConnectionParams{};
  EXPECT_THROW(Exporter(&config, wildcard), std::invalid_argument);
}

TEST(Exporter, IndexPageListsTargetsEscaped) {
  testing_support::MemoryConfig config;
  TargetMap targets;
  targets["127.0.0.9"] = ConnectionParams{};
  targets["127.0.0.10#3"] = ConnectionParams{};
  Exporter exporter(&config, targets);
  const std::string page = exporter.indexPage();
  EXPECT_NE(page.find("<a href=\"/probe?target=127.0.0.9\">127.0.0.9</a>"), std::string::npos) << page;
  // In the link the # must be sent as %23, or a browser would take #3 for a fragment and ask for
  // 127.0.0.10. The visible text keeps it.
  EXPECT_NE(page.find("<a href=\"/probe?target=127.0.0.10%233\">127.0.0.10#3</a>"), std::string::npos) << page;
  EXPECT_FALSE(exporter.probe("127.0.0.11", 0.1).has_value());
}

}  // namespace

/*
 * Checks the journal of device changes: what a run writes, how files rotate, how records are read
 * back through filters, and which changes a retry takes up. A run goes through begin, record for
 * each change, and end, and the tests then read the same folder with readJournal. A manual clock
 * fixes the times, so timestamps and filters can be compared exactly. Several tests also search
 * the raw bytes of the files, since a secret must not reach the disk in any field.
 */
#include "dedar/journal/Journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/ManualClock.h"

namespace fs = std::filesystem;
using dedar::ChangeOutcome;
using dedar::Json;
using dedar::JournalChange;
using dedar::JournalRun;

namespace {

// Gives each test a folder of its own and a clock that moves only when told to.
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests running at the same time out of each other's
    // folder.
    dir_ = fs::temp_directory_path() / ("dedar-journal-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // SetUp does not create this folder or its parent, so begin() has to make both.
  std::string folder() const { return (dir_ / "journal").string(); }

  static JournalChange write(const std::string& uid, const std::string& mnemonic, Json before, Json requested,
                             ChangeOutcome outcome) {
    return {"write", uid, "1-2-" + uid.substr(uid.find('#') + 1), mnemonic, std::move(before), std::move(requested),
            outcome, "", "IPAPI"};
  }

  // Reads the whole folder rather than the current file, so text left in a rotated or auxiliary
  // file is found too.
  std::string allBytes() const {
    std::string bytes;
    for (const auto& entry : fs::directory_iterator(folder())) {
      std::ifstream in(entry.path(), std::ios::binary);
      bytes += std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    return bytes;
  }

  // lstat reports on a link itself, not its target. If it fails, the zeroed struct gives mode 0,
  // which matches neither expected mode.
  static mode_t modeOf(const fs::path& path) {
    struct stat info {};
    lstat(path.c_str(), &info);
    return info.st_mode & 0777;
  }

  fs::path dir_;
  testing_support::ManualClock clock_{1'798'848'000.25};  // 2027-01-02T00:00:00.250Z
};

// A run writes its start, one record per change and its end; files are private and a
// secret's text is never among them.
TEST_F(JournalTest, RunRecordsWithSecretsMasked) {
  JournalRun run(folder(), clock_);
  const std::string id = run.begin({"dedar", "0.1.0", {"-t", "t.json", "-w", "stdvnm=rack 4,iarc4k=s3cret-key"}, {"127.0.0.2"}});
  // The id begins with the start time in UTC, to the second; what follows the dash is not fixed,
  // so only the prefix is compared.
  EXPECT_EQ(id.rfind("20270102T000000Z-", 0), 0u) << id;
  run.record(write("127.0.0.2#1", "stdvnm", "old name", "rack 4", ChangeOutcome::Applied));
  run.record(write("127.0.0.2#2", "stdvnm", "old name", "rack 4", ChangeOutcome::NotApplied));
  run.record(write("127.0.0.2#1", "iarc4k", nullptr, "s3cret-key", ChangeOutcome::Unverified));
  // Moves the end record to 00:00:02.250 while the changes keep the start time.
  clock_.advance(2);
  run.end("finished");

  const auto records = dedar::readJournal(folder(), {});
  // One start, three changes and one end. ASSERT stops here on a wrong count, before the indexes
  // below run past the records.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0]["type"], "run");
  EXPECT_EQ(records[0]["time"], "2027-01-02T00:00:00.250Z");
  // Only the secret's value within the combined argument is masked; the rack name beside it stays
  // readable.
  EXPECT_EQ(records[0]["arguments"], Json::parse(R"(["-t", "t.json", "-w", "stdvnm=rack 4,iarc4k=***"])"));
  EXPECT_EQ(records[0]["targets"], Json::parse(R"(["127.0.0.2"])"));
  for (const auto& record : records) {
    EXPECT_EQ(record["run"], id);
    EXPECT_EQ(record["program"], "dedar");
    EXPECT_FALSE(record["user"].get<std::string>().empty());
  }
  EXPECT_EQ(records[1]["uid"], "127.0.0.2#1");
  EXPECT_EQ(records[1]["hardware_id"], "1-2-1");
  EXPECT_EQ(records[1]["register"], "stdvnm");
  EXPECT_EQ(records[1]["before"], "old name");
  EXPECT_EQ(records[1]["requested"], "rack 4");
  EXPECT_EQ(records[1]["outcome"], "applied");
  EXPECT_EQ(records[1]["protocol"], "IPAPI");
  EXPECT_EQ(records[2]["outcome"], "not_applied");
  // For a secret, the journal says only whether the value differs. Nothing was known before, so
  // the key counts as changed.
  EXPECT_EQ(records[3]["requested"], "changed");
  EXPECT_TRUE(records[3]["before"].is_null());
  EXPECT_EQ(records[4]["type"], "end");
  EXPECT_EQ(records[4]["end"], "finished");
  EXPECT_EQ(records[4]["time"], "2027-01-02T00:00:02.250Z");
  EXPECT_EQ(records[4]["counts"], Json::parse(R"({"applied": 1, "not_applied": 1, "unverified": 1})"));

  // The key was passed both in the arguments and as a requested value, so this covers both ways
  // into the file.
  EXPECT_EQ(allBytes().find("s3cret"), std::string::npos);
  EXPECT_EQ(modeOf(folder()), 0700u);
  for (const auto& entry : fs::directory_iterator(folder())) EXPECT_EQ(modeOf(entry.path()), 0600u) << entry.path();
}

TEST_F(JournalTest, SecretWrittenAgainIsUnchanged) {
  JournalRun run(folder(), clock_);
  run.begin({"dedar", "0.1.0", {}, {}});
  run.record(write("127.0.0.2#1", "uspswd", "same", "same", ChangeOutcome::Applied));
  const auto records = dedar::readJournal(folder(), {});
  ASSERT_EQ(records.size(), 2u);
  // Old and new value are equal, and the record can say so without holding either.
  EXPECT_EQ(records[1]["requested"], "unchanged");
  EXPECT_EQ(allBytes().find("same"), std::string::npos);
}

// The accounts travel as "login", names with their passwords: never their text, and
// not repeated by a retry.
TEST_F(JournalTest, AccountsAreSecretAndARetryNamesItsRun) {
  JournalRun run(folder(), clock_);
  const std::string first = run.begin({"dedar", "0.1.0", {}, {}});
  // The helper fills in uid and hardware id; the two values are then replaced by the shape
  // accounts have, a list of name and password pairs.
  JournalChange login = write("127.0.0.2#1", "login", "", "", ChangeOutcome::Unverified);
  login.before = nullptr;
  login.requested = Json::array({Json::array({"bob", "pa55-w0rd"})});
  run.record(login);
  run.end("finished");
  JournalRun retry(folder(), clock_);
  // The second argument is the id of the run being repeated, stored as retry_of in the new run's
  // start record.
  retry.begin({"dedar", "0.1.0", {}, {}}, first);
  EXPECT_EQ(allBytes().find("pa55-w0rd"), std::string::npos);
  EXPECT_EQ(allBytes().find("bob"), std::string::npos);
  dedar::JournalFilter own;
  // Limits the reading to the first run, as the retry writes to the same folder.
  own.run = first;
  const auto retrySet = dedar::changesToRetry(dedar::readJournal(folder(), own));
  EXPECT_TRUE(retrySet.changes.empty());
  ASSERT_EQ(retrySet.secrets.size(), 1u);
  own.run = retry.id();
  EXPECT_EQ(dedar::readJournal(folder(), own).at(0)["retry_of"], first);
}

// Old files are closed and kept as they are; reading goes through all of them in order,
// and a line cut short (a full disk) is passed over.
TEST_F(JournalTest, RotatesBySizeAndReadsEveryFile) {
  // The third argument is the size limit of a file in bytes, small enough that thirteen records
  // need several files.
  JournalRun run(folder(), clock_, 600);
  run.begin({"dedar", "0.1.0", {}, {}});
  for (int n = 1; n <= 12; ++n) {
    clock_.advance(1);
    run.record(write("127.0.0.2#" + std::to_string(n), "stdvnm", "a", "b", ChangeOutcome::Applied));
  }
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(folder())) {
    if (entry.path().extension() != ".jsonl") continue;
    ++files;
    // The limit holds for each file, so a new one must be started before a record would exceed it.
    EXPECT_LE(fs::file_size(entry.path()), 600u) << entry.path();
  }
  EXPECT_GT(files, 3u);
  // Appends a record without its end to the current file, as a full disk would leave it.
  std::ofstream(folder() + "/journal.jsonl", std::ios::app) << R"({"type": "change", "time": "2027-01-02T00:0)";
  const auto records = dedar::readJournal(folder(), {});
  // The start record and twelve changes; the cut line adds nothing and raises no error.
  ASSERT_EQ(records.size(), 13u);
  // Record 0 is the start, so index n belongs to unit n, and the order holds across files.
  for (int n = 1; n <= 12; ++n) EXPECT_EQ(records[static_cast<size_t>(n)]["uid"], "127.0.0.2#" + std::to_string(n));
}

TEST_F(JournalTest, FiltersBySinceDeviceAndRun) {
  JournalRun first(folder(), clock_);
  const std::string firstId = first.begin({"dedar", "0.1.0", {}, {}});
  first.record(write("127.0.0.2#1", "stdvnm", "a", "b", ChangeOutcome::Applied));
  first.end("finished");
  clock_.advance(3600);
  JournalRun second(folder(), clock_);
  const std::string secondId = second.begin({"tkmt", "0.1.0", {}, {}});
  second.record(write("127.0.0.2#2", "stdvnm", "a", "b", ChangeOutcome::Failed));
  second.record(write("127.0.0.2#1", "stdvnm", "b", "c", ChangeOutcome::Applied));

  // Half an hour lies between the runs, which start at 00:00 and 01:00, so only the second run's
  // three records are left.
  const auto since = dedar::parseJournalTime("2027-01-02T00:30Z");
  ASSERT_TRUE(since);
  EXPECT_EQ(dedar::readJournal(folder(), {since, {}, {}}).size(), 3u);
  // Start and end records name no device, so a device filter returns changes only: one from each
  // run here.
  const auto byUid = dedar::readJournal(folder(), {{}, std::string("127.0.0.2#1"), {}});
  ASSERT_EQ(byUid.size(), 2u);
  EXPECT_EQ(byUid[1]["requested"], "c");
  EXPECT_EQ(dedar::readJournal(folder(), {{}, std::string("1-2-2"), {}}).size(), 1u) << "by hardware id";
  const auto byRun = dedar::readJournal(folder(), {{}, {}, firstId});
  ASSERT_EQ(byRun.size(), 3u);
  EXPECT_EQ(byRun[2]["type"], "end");
  EXPECT_EQ(dedar::readJournal(folder(), {{}, {}, secondId}).size(), 3u) << "a run without its end";

  // Parts need their full digits and a T between date and time, so 2027-1-2 and a space are
  // refused.
  for (const char* bad : {"yesterday", "2027-1-2", "2027-01-02 10:00", ""}) EXPECT_FALSE(dedar::parseJournalTime(bad)) << bad;
}

// A run's records are found in the files written since it began; the files closed
// before are not read (a planted record in one is never returned).
TEST_F(JournalTest, FiltersReadOnlyTheFilesThatCanMatch) {
  // A limit of 500 bytes spreads the first run over several files before the second one begins.
  JournalRun first(folder(), clock_, 500);
  first.begin({"dedar", "0.1.0", {}, {}});
  for (int n = 1; n <= 6; ++n) first.record(write("127.0.0.2#" + std::to_string(n), "stdvnm", "a", "b", ChangeOutcome::Applied));
  clock_.advance(3600);
  JournalRun second(folder(), clock_, 500);
  const std::string id = second.begin({"dedar", "0.1.0", {}, {}});
  for (int n = 1; n <= 6; ++n) second.record(write("127.0.0.3#" + std::to_string(n), "stdvnm", "a", "b", ChangeOutcome::Failed));
  second.end("finished");

  const auto byRun = dedar::readJournal(folder(), {{}, {}, id});
  // One start, six changes and one end.
  ASSERT_EQ(byRun.size(), 8u);
  EXPECT_EQ(byRun[1]["uid"], "127.0.0.3#1");
  EXPECT_EQ(dedar::readJournal(folder(), {dedar::parseJournalTime("2027-01-02T00:30"), {}, {}}).size(), 8u);

  // The planted record carries the run's id and a time after its start, so it would match if read.
  // Only the file's older name keeps it out, and the count stays at 8.
  std::ofstream(folder() + "/journal-20260101T000000Z-000000.jsonl")
      << dedar::dumpCompact(Json{{"type", "change"}, {"time", "2027-01-02T01:00:00.000Z"}, {"run", id}}) << "\n";
  EXPECT_EQ(dedar::readJournal(folder(), {{}, {}, id}).size(), 8u);
  // Seven records of the first run, eight of the second and the planted one.
  EXPECT_EQ(dedar::readJournal(folder(), {}).size(), 16u) << "without a filter every file is read";
}

TEST_F(JournalTest, UnwritableFolderStopsTheRunBeforeAnyChange) {
  fs::create_directories(dir_);
  // A plain file takes the folder's name, so the journal cannot be created and begin() throws
  // before a change could be recorded.
  std::ofstream(dir_ / "journal") << "a file where the folder should be";
  JournalRun run(folder(), clock_);
  EXPECT_THROW(run.begin({"dedar", "0.1.0", {}, {}}), dedar::JournalError);

  fs::remove(dir_ / "journal");
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "journal");
  // The link leads to a real folder, so the refusal is about the link and not about a place that
  // cannot be written.
  EXPECT_THROW(run.begin({"dedar", "0.1.0", {}, {}}), dedar::JournalError) << "a symlinked folder is refused";
}

// A retry repeats what did not take, by hardware id; a secret's value was never
// journaled, so it is reported instead.
TEST_F(JournalTest, RetryTakesWhatWasNotApplied) {
  JournalRun run(folder(), clock_);
  const std::string id = run.begin({"dedar", "0.1.0", {}, {}});
  run.record(write("127.0.0.2#1", "stdvnm", "a", "b", ChangeOutcome::Applied));
  run.record(write("127.0.0.2#2", "stdvnm", "a", "b", ChangeOutcome::Unverified));
  // The last outcome for a device and register counts: the Unverified record above is settled by
  // this one and not retried.
  run.record(write("127.0.0.2#2", "stdvnm", "a", "b", ChangeOutcome::Applied));
  run.record(write("127.0.0.2#3", "stdvnm", "a", "b", ChangeOutcome::NotApplied));
  // The same device as above but another register, so both are retried, each as its own change.
  run.record(write("127.0.0.2#3", "cfnrno", 1, 2, ChangeOutcome::Failed));
  run.record(write("127.0.0.2#4", "uspswd", nullptr, "p", ChangeOutcome::Failed));
  run.end("finished");
  const auto retry = dedar::changesToRetry(dedar::readJournal(folder(), {{}, {}, id}));
  ASSERT_EQ(retry.changes.size(), 2u);
  EXPECT_EQ(retry.changes[0]["hardware_id"], "1-2-3");
  EXPECT_EQ(retry.changes[0]["register"], "stdvnm");
  EXPECT_EQ(retry.changes[1]["register"], "cfnrno");
  EXPECT_EQ(retry.changes[1]["requested"], 2);
  ASSERT_EQ(retry.secrets.size(), 1u);
  EXPECT_EQ(retry.secrets[0]["uid"], "127.0.0.2#4");
}

// Names are compared without the blanks and tabs around them, while the text keeps them. A part
// without = belongs to the value before it, so Sec,ret is masked as a whole instead of leaving ret
// behind. Even a value that only points to a file is masked.
TEST(JournalArguments, SecretValuesMasked) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"stdvnm=rack", "stdvnm=rack"},
      {"iarc4k=abc", "iarc4k=***"},
      {"stdvnm=a, uspswd=p,cfnrno=3", "stdvnm=a, uspswd=***,cfnrno=3"},
      {"--pretty", "--pretty"},
      {"uspswd=@/run/secret", "uspswd=***"},
      {"uspswd =Secret", "uspswd =***"},
      {"uspswd=Sec,ret", "uspswd=***"},
      {"stdvnm=a,\tiarc4k\t=k", "stdvnm=a,\tiarc4k\t=***"},
  };
  for (const auto& [given, expected] : cases) EXPECT_EQ(dedar::maskSecretArguments({given})[0], expected) << given;
}

}  // namespace

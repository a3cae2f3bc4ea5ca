/*
 * Appends one JSON line per event to a file in a private folder and reads those lines back with
 * filters. A run opens with begin(), which fixes the id, user and host that common() stamps on
 * each later line; record() and end() then go through append(), the one place that locks, rotates
 * and writes. Secrets are taken out before a line is written: from the arguments in begin(), from
 * the values in record(). On the reading side, changesToRetry() reduces the records readJournal()
 * found to the changes still open.
 */
#include "dedar/journal/Journal.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <tuple>

#include "dedar/OrderedMap.h"
#include "dedar/tkdm/RegisterHelper.h"

namespace dedar {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCurrentFile = "journal.jsonl";
constexpr const char* kLockFile = "journal.lock";

// "2027-01-02T16:26:33.123Z"; `compact` gives "20270102T162633Z" for names.
std::string utcTime(double seconds, bool compact) {
  // Splits the time into whole seconds and a fraction: 12.75 gives 12 and 750 ms. The fraction is
  // cut, and capped at 999, because a product that reached 1000 would print four digits and break
  // the fixed width on which text comparison of times relies.
  const auto whole = static_cast<time_t>(std::floor(seconds));
  const int millis = std::min(999, static_cast<int>((seconds - std::floor(seconds)) * 1000));
  std::tm parts{};
  gmtime_r(&whole, &parts);
  char text[40];
  // The compact form is 16 characters wide; readJournal() and earliestStamp() count on that when
  // they cut stamps out of names and ids.
  if (compact) {
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
  }
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  return fmt::format("{}.{:03d}Z", text, millis);
}

std::string userName() {
  if (const passwd* entry = getpwuid(geteuid()); entry && entry->pw_name) return entry->pw_name;
  return std::to_string(geteuid());
}

std::string hostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

std::string randomSuffix() {
  std::random_device device;
  return fmt::format("{:06x}", device() & 0xFFFFFFu);
}

// The folder, made if missing, private and no symlink: the journal names every unit and
// value an operator changed.
void preparePrivateFolder(const std::string& directory) {
  std::error_code error;
  // The error code is not looked at: the lstat below decides, and it also covers a path that
  // exists but is no folder. stat would not do, as it follows a symlink and reports the target.
  fs::create_directories(directory, error);
  struct stat info {};
  if (lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    throw JournalError("The journal folder " + directory + " cannot be made (" + std::strerror(errno) +
                       "). Set journal_dir to a folder of your own.");
  if (info.st_uid != geteuid())
    throw JournalError("The journal folder " + directory + " belongs to another user. Set journal_dir to a folder of your own.");
  if ((info.st_mode & 0777) != 0700 && chmod(directory.c_str(), 0700) != 0)
    throw JournalError("The journal folder " + directory + " cannot be made private (" + std::strerror(errno) + ").");
}

// Owns one descriptor and closes it once; a negative number means none. Copying is barred because
// two owners would close the same number twice.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The mode 0600 counts only when the file is created. O_NOFOLLOW makes the open fail on a symlink,
// and O_CLOEXEC keeps the descriptor out of programs started later.
int openPrivate(const std::string& path, int flags) {
  return open(path.c_str(), flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

}  // namespace

// The accounts travel as "login": names with their passwords.
bool isSecretMnemonic(const std::string& mnemonic) { return mnemonic == "login" || isSecretRegister(mnemonic); }

namespace {

bool isSecretChange(const JournalChange& change) { return !change.mnemonic.empty() && isSecretMnemonic(change.mnemonic); }

}  // namespace

// These texts are stored in the journal, serve as the keys of counts_ and are compared by
// changesToRetry(): with another text for Applied, older applied records would come up for retry.
std::string toString(ChangeOutcome outcome) {
  switch (outcome) {
    case ChangeOutcome::Applied:
      return "applied";
    case ChangeOutcome::Refused:
      return "refused";
    case ChangeOutcome::NotApplied:
      return "not_applied";
    case ChangeOutcome::Unverified:
      return "unverified";
    case ChangeOutcome::Failed:
      return "failed";
  }
  return "failed";
}

std::string defaultJournalDirectory() {
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  std::string base;
  // A relative XDG_DATA_HOME is ignored. With HOME=/home/user the result is
  // /home/user/.local/share/TKMT/journal; with no HOME the path starts at the working directory.
  if (dataHome && *dataHome == '/') {
    base = dataHome;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home && *home ? home : ".") + "/.local/share";
  }
  return base + "/TKMT/journal";
}

void prepareJournalDirectory(const std::string& directory) { preparePrivateFolder(directory); }

std::vector<std::string> maskSecretArguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> masked;
  masked.reserve(arguments.size());
  for (const auto& argument : arguments) masked.push_back(shownPairs(argument));
  return masked;
}

JournalRun::JournalRun(std::string directory, Clock& clock, size_t rotateBytes)
    : directory_(std::move(directory)), clock_(clock), rotateBytes_(rotateBytes) {}

// Must come before record() and end(), since common() reads info_, user_, host_ and id_, which are
// set here. An id looks like "20270102T162633Z-00001f"; its first 16 characters later tell
// readJournal() which files it can skip. A start record that cannot be written throws, while later
// failures only return false.
const std::string& JournalRun::begin(const JournalRunInfo& info, const std::string& retryOf) {
  preparePrivateFolder(directory_);
  info_ = info;
  info_.arguments = maskSecretArguments(info.arguments);
  user_ = userName();
  host_ = hostName();
  id_ = utcTime(clock_.now(), true) + "-" + randomSuffix();
  Json record = common("run");
  record["arguments"] = info_.arguments;
  record["targets"] = info_.targets;
  if (!retryOf.empty()) record["retry_of"] = retryOf;
  if (!append(record)) throw JournalError("The journal in " + directory_ + " cannot be written: " + std::strerror(errno) + ".");
  return id_;
}

Json JournalRun::common(const std::string& type) const {
  Json record = Json::object();
  record["type"] = type;
  record["time"] = utcTime(clock_.now(), false);
  record["run"] = id_;
  record["program"] = info_.program;
  record["version"] = info_.version;
  record["user"] = user_;
  record["host"] = host_;
  return record;
}

bool JournalRun::record(const JournalChange& change) {
  Json record = common("change");
  record["operation"] = change.operation;
  record["uid"] = change.uid;
  record["hardware_id"] = change.hardwareId;
  if (!change.mnemonic.empty()) record["register"] = change.mnemonic;
  if (isSecretChange(change)) {
    // Neither value's text: only whether it changed, as far as is known.
    const bool same = !change.before.is_null() && change.before == change.requested;
    record["before"] = nullptr;
    record["requested"] = same ? "unchanged" : "changed";
  } else {
    record["before"] = change.before;
    record["requested"] = change.requested;
  }
  record["outcome"] = toString(change.outcome);
  if (!change.reason.empty()) record["reason"] = change.reason;
  record["protocol"] = change.protocol;
  // Counted before the write, so the totals in the end record include a change whose own line
  // could not be written.
  ++counts_[toString(change.outcome)];
  return append(record);
}

bool JournalRun::end(const std::string& how) {
  Json record = common("end");
  record["end"] = how;
  Json counts = Json::object();
  for (const auto& [outcome, count] : counts_) counts[outcome] = count;
  record["counts"] = counts;
  return append(record);
}

std::string JournalRun::snapshotPath() const { return directory_ + "/" + id_ + "-before.xlsx"; }

bool JournalRun::append(const Json& record) {
  const std::string line = dumpCompact(record) + "\n";
  const std::string current = directory_ + "/" + kCurrentFile;
  // Both programs may write at once: the lock covers the size check, the rotation and
  // the write.
  FileDescriptor lock(openPrivate(directory_ + "/" + kLockFile, O_RDWR));
  // The lock sits on a file of its own because the journal itself gets renamed, and a lock on it
  // would move away with it. It is held until `lock` is destroyed, which happens after `file` is
  // closed.
  if (lock.get() < 0 || flock(lock.get(), LOCK_EX) != 0) {
    spdlog::error("The journal {} cannot be written: {}", current, std::strerror(errno));
    return false;
  }
  // Opened under the lock: another process may have just rotated the file away.
  FileDescriptor file(openPrivate(current, O_WRONLY | O_APPEND));
  if (file.get() < 0) {
    spdlog::error("The journal {} cannot be written: {}", current, std::strerror(errno));
    return false;
  }
  struct stat info {};
  // With a limit of 10,000,000 bytes, a file of 9,999,900 and a line of 200 rotate first. An empty
  // file is not rotated, so a line longer than the limit is still written.
  if (fstat(file.get(), &info) == 0 && info.st_size > 0 &&
      static_cast<size_t>(info.st_size) + line.size() > rotateBytes_) {
    const std::string rotated = directory_ + "/journal-" + utcTime(clock_.now(), true) + "-" + randomSuffix() + ".jsonl";
    // The open descriptor follows the renamed file, so the current name has to be opened again. If
    // the rename fails, the record goes to the old file, which then grows past the limit.
    if (std::rename(current.c_str(), rotated.c_str()) == 0) file.reset(openPrivate(current, O_WRONLY | O_APPEND));
  }
  // One write call per record: a run killed mid-way leaves whole lines.
  const ssize_t written = file.get() < 0 ? -1 : write(file.get(), line.data(), line.size());
  if (written != static_cast<ssize_t>(line.size())) {
    spdlog::error("The journal {} cannot be written: {}", current, std::strerror(errno));
    return false;
  }
  return true;
}

std::optional<std::string> parseJournalTime(const std::string& text) {
  static const std::regex form(R"(\d{4}-\d{2}-\d{2}(T\d{2}:\d{2}(:\d{2}(\.\d{1,3})?)?Z?)?)");
  if (!std::regex_match(text, form)) return std::nullopt;
  std::string bound = text;
  // Bounds are compared as text, and '.' sorts before 'Z': a bound ending in "16:26:33Z" would
  // shut out a record of "16:26:33.123Z", while one ending in "16:26:33" is a prefix of it and
  // lets it in.
  if (!bound.empty() && bound.back() == 'Z') bound.pop_back();
  return bound;
}

namespace {

// The earliest time a matching record can have, in the compact form that runs and
// rotated files are named by ("20270102T162633Z"); empty when the filter sets none.
std::string earliestStamp(const JournalFilter& filter) {
  std::string earliest;
  if (filter.run) earliest = filter.run->substr(0, 16);  // a run's id starts with its start time
  if (filter.since) {
    std::string since = *filter.since;
    // Without separators the bound compares with a stamp: "2027-01-02T16:00" becomes
    // "20270102T1600", which sorts before "20270102T160000Z". With both filters set, the later
    // bound counts.
    since.erase(std::remove_if(since.begin(), since.end(), [](char c) { return c == '-' || c == ':'; }), since.end());
    earliest = std::max(earliest, since);
  }
  return earliest;
}

}  // namespace

std::vector<Json> readJournal(const std::string& directory, const JournalFilter& filter) {
  // A rotated file is named by the time it was closed: one closed before the earliest
  // match holds none, so a run's records are found without reading years of journal.
  const std::string earliest = earliestStamp(filter);
  struct Rotated {
    std::string stamp;
    fs::file_time_type lastWrite;
    std::string path;
  };
  std::vector<Rotated> rotated;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(directory, error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("journal-", 0) != 0 || entry.path().extension() != ".jsonl") continue;
    const std::string stamp = name.substr(8, 16);
    // Text order is time order here, as stamps have a fixed width. A stamp equal to the bound is
    // kept: the file may have been closed in the second the run began.
    if (stamp < earliest) continue;
    rotated.push_back({stamp, entry.last_write_time(error), entry.path().string()});
  }
  // Oldest first; files closed within the same second by their last write (their
  // names end in a random suffix). The current file is the newest.
  std::sort(rotated.begin(), rotated.end(),
            [](const Rotated& a, const Rotated& b) { return std::tie(a.stamp, a.lastWrite) < std::tie(b.stamp, b.lastWrite); });
  std::vector<std::string> files;
  for (const auto& file : rotated) files.push_back(file.path);
  files.push_back(directory + "/" + kCurrentFile);

  std::vector<Json> matches;
  for (const auto& path : files) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      // Parsing without exceptions turns a broken line into a value that is no object, so one
      // damaged line does not end the read.
      Json record = Json::parse(line, nullptr, false);
      if (!record.is_object() || !record.contains("time") || !record["time"].is_string()) continue;
      if (filter.since && record["time"].get<std::string>() < *filter.since) continue;
      if (filter.run && record.value("run", "") != *filter.run) continue;
      if (filter.device && record.value("uid", "") != *filter.device && record.value("hardware_id", "") != *filter.device)
        continue;
      matches.push_back(std::move(record));
    }
  }
  return matches;
}

RetrySet changesToRetry(const std::vector<Json>& runRecords) {
  // A run may record a register twice (written, then checked after a reboot): the last
  // record counts.
  OrderedMap<Json> last;
  for (const auto& record : runRecords) {
    if (record.value("type", "") != "change") continue;
    // The key uses the hardware id because the uid changes with the unit address. A register
    // journaled first as "unverified" and then as "applied" keeps only the second record and drops
    // out below; this needs the records oldest first, as readJournal() returns them.
    last[record.value("hardware_id", "") + " " + record.value("operation", "") + " " + record.value("register", "")] = record;
  }
  RetrySet retry;
  for (const auto& [key, record] : last) {
    if (record.value("outcome", "") == toString(ChangeOutcome::Applied)) continue;
    const bool secret = record.contains("register") && isSecretMnemonic(record.value("register", ""));
    (secret ? retry.secrets : retry.changes).push_back(record);
  }
  return retry;
}

}  // namespace dedar

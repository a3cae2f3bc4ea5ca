#pragma once
// The journal: an append-only record of every change a run makes to devices, one JSON
// object per line, so that afterwards anyone can tell who changed what, on which unit,
// from which value, and whether the change was verified. Files are private (0600, the
// folder 0700), rotated by size and never rewritten; each record is one write call, so
// a killed run leaves whole lines, and a run without an end record did not end cleanly.
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dedar/Clock.h"
#include "dedar/Json.h"

namespace dedar {

// What a change came to, as verified on the device.
enum class ChangeOutcome {
  Applied,     // read back and equal to the value asked for
  Refused,     // not sent: the value or the access was refused before any write
  NotApplied,  // sent, but the read-back shows another value
  Unverified,  // sent, but no read-back came
  Failed,      // the device did not take the command
};
std::string toString(ChangeOutcome outcome);

struct JournalChange {
  std::string operation;  // "write", "unit_address", "reboot", "firmware"
  std::string uid;
  std::string hardwareId;  // the identity that survives a renumbering
  std::string mnemonic;    // empty where no register is concerned (a reboot)
  Json before;             // null when it was not read
  Json requested;          // null where nothing is asked for (a reboot)
  ChangeOutcome outcome = ChangeOutcome::Failed;
  std::string reason;    // why it was refused or failed
  std::string protocol;  // "IPAPI", "WEBAPI"; empty when none carried it
};

struct JournalRunInfo {
  std::string program;
  std::string version;
  std::vector<std::string> arguments;  // secrets are masked on the way in
  std::vector<std::string> targets;    // interfaces or uids
};

// Registers whose values the journal never holds: keys, passwords, communities, and the
// accounts' "login".
bool isSecretMnemonic(const std::string& mnemonic);

// The journal cannot be written: a run that changes devices does not start.
class JournalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The folder both programs share: "journal" in the window's data folder.
std::string defaultJournalDirectory();

// Makes the folder if missing, private (0700) and the user's own; JournalError says
// what to do otherwise.
void prepareJournalDirectory(const std::string& directory);

// Command-line arguments as journaled: NAME=VALUE pairs as messages show them
// (`shownPairs`), so no secret's text reaches the journal.
std::vector<std::string> maskSecretArguments(const std::vector<std::string>& arguments);

// One run's records. begin() writes the start record (and throws JournalError when the
// folder cannot be made private or written); record() one change; end() the counts.
class JournalRun {
 public:
  static constexpr size_t kRotateBytes = 10'000'000;

  explicit JournalRun(std::string directory, Clock& clock = Clock::system(), size_t rotateBytes = kRotateBytes);

  // retryOf: the run a retry repeats.
  const std::string& begin(const JournalRunInfo& info, const std::string& retryOf = {});
  // False (and logged) when the record could not be written; the run goes on, as the
  // device already has the change.
  bool record(const JournalChange& change);
  // "finished" or "aborted".
  bool end(const std::string& how);

  const std::string& id() const { return id_; }
  const std::string& directory() const { return directory_; }
  // Where the values from before the run's first write are kept.
  std::string snapshotPath() const;
  const std::map<std::string, size_t>& counts() const { return counts_; }

 private:
  Json common(const std::string& type) const;
  bool append(const Json& record);

  std::string directory_;
  Clock& clock_;
  size_t rotateBytes_;
  std::string id_;
  JournalRunInfo info_;
  std::string user_;
  std::string host_;
  std::map<std::string, size_t> counts_;
};

struct JournalFilter {
  std::optional<std::string> since;   // UTC, ISO 8601: "2027-01-02" or "2027-01-02T16:00:00Z"
  std::optional<std::string> device;  // uid or hardware id
  std::optional<std::string> run;
};

// "2027-01-02T16:00" and the like as a filter's lower bound; nullopt when it is none.
std::optional<std::string> parseJournalTime(const std::string& text);

// The records that match, oldest first, from every file of the folder; lines that are
// no JSON object (a disk that filled up mid-line) are passed over.
std::vector<Json> readJournal(const std::string& directory, const JournalFilter& filter);

// What a retry of a run repeats: of each device (by hardware id) and register, the last
// change of the run whose outcome was not "applied". Secret values are not journaled,
// so those changes come back in `secrets` to be reported, not repeated.
struct RetrySet {
  std::vector<Json> changes;
  std::vector<Json> secrets;
};
RetrySet changesToRetry(const std::vector<Json>& runRecords);

}  // namespace dedar

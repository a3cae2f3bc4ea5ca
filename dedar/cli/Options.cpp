/*
 * Turns the words of the command line into checked options, register names and write values, and
 * holds the help text that describes them. An argument list passes parseOptions for its form, then
 * combinationProblem for options that do not go together; the collected -r and -w lists are still
 * plain text at that point. parseReadInput and readInputProblem take the read list apart, while
 * parseWriteValues wraps parseWriteInput with the rules for "@FILE" and "-". Mistakes come back as
 * text or an empty optional rather than being printed here, so the caller decides on output and
 * exit status. After a write, writeStatuses maps the outcome back to the names the operator asked
 * for.
 */
#include "dedar/cli/Options.h"

#include <spdlog/fmt/fmt.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "dedar/Helper.h"
#include "dedar/Utf8.h"
#include "dedar/managers/WritePlan.h"
#include "dedar/tkdm/RegisterHelper.h"
#include "dedar/tkdm/Registers.h"

namespace dedar::cli {

namespace {

// Empty parts are kept and at least one part comes back, also for an empty text, so callers may
// read parts[0] unasked. "a,,b" gives "a", "", "b", and "a," gives "a", "".
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t begin = 0;
  for (;;) {
    size_t end = text.find(separator, begin);
    // When no separator is left, end is npos and the length is far too large; substr cuts it to
    // the rest of the text. After a trailing separator begin equals the text's size, which substr
    // still accepts and answers with an empty part.
    parts.push_back(text.substr(begin, end - begin));
    if (end == std::string::npos) return parts;
    begin = end + 1;
  }
}

// A secret's file or a line of standard input; more is not one value.
constexpr size_t kLongestValue = 64 * 1024;

// The first line of a stream, without its line end; nullopt when more follows.
std::optional<std::string> oneLine(std::istream& in) {
  // The loop may collect one character more than the limit, 65537 instead of 65536, and that extra
  // one is how a line that is too long is told from one that just fits. An empty stream gives an
  // empty string, not nullopt.
  std::string line;
  char c;
  while (line.size() <= kLongestValue && in.get(c) && c != '\n') line += c;
  // The loop stops only at "\n", so a file with CRLF line ends would leave an invisible "\r" at
  // the end of the value. It goes before the length check and does not count against the limit.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > kLongestValue) return std::nullopt;
  return line;
}

std::string trimBlanks(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t");
  // A text of nothing but blanks must leave here: substr with npos as its start would throw.
  if (begin == std::string::npos) return "";
  // For "  ab " begin is 2 and the last character kept is at 3, so the length is 3 - 2 + 1 = 2.
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// Levenshtein distance with a single row instead of the whole table: after round i, row[j] is the
// number of insertions, deletions and replacements that turn the first i characters of a into the
// first j of b. The row starts as the cost of building b from nothing: 0, 1, 2 and so on.
size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // The old row[j] is the diagonal neighbour of the next column, so it has to be saved before
      // the next line overwrites it.
      const size_t above = row[j];
      // The three candidates are dropping a character of a, inserting one of b, and replacing,
      // which is free when both are equal. "idfwvx" against "idfwvs" matches five times for free
      // and replaces once: distance 1.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// "unknown register name idfwvx (did you mean idfwvs?); tkdm-export lists every
// register".
std::string unknownNamesReason(const std::vector<std::string>& unknown) {
  // All unknown names go into one message, each with its own suggestion where one is near enough,
  // so the operator can correct a long list in one go.
  std::string text = unknown.size() == 1 ? "unknown register name " : "unknown register names ";
  for (size_t n = 0; n < unknown.size(); ++n) {
    const std::string& name = unknown[n];
    text += (n ? ", " : "") + name;
    if (name.size() > 16) continue;  // no register name is near
    const Register* closest = nullptr;
    size_t best = 3;  // a typo or two, not a different name
    for (const auto& reg : Registers()) {
      const size_t distance = editDistance(name, reg.Mnemonic);
      // Starting from 3, the strict comparison lets only distances up to 2 through; two swapped
      // letters count as 2 and still find their register. Among equally near names the first in
      // the register table stays.
      if (distance < best) {
        best = distance;
        closest = &reg;
      }
    }
    if (closest) text += " (did you mean " + closest->Mnemonic + "?)";
  }
  return text + "; tkdm-export lists every register";
}

}  // namespace

// The raw string takes quotes and backslashes literally and ends at the first closing parenthesis
// directly followed by a quote, so that pair must not appear in the text. The rules told here for
// lists, "@FILE", "-" and option combinations are carried out by the functions below; a change
// there needs one here as well.
const char* const kHelp = R"(usage: dedar -t TARGETS.json (-r MNEMONICS [--xlsx FILE] | -w ASSIGNMENTS |
             --write-xlsx FILE [--reboot | --dry-run] | --firmware IMAGE [--no-broadcast] [--dry-run])
             [--trust-new-certificates] [-s] [--debug] [--pretty]
       dedar -t TARGETS.json --retry RUN_ID [--trust-new-certificates] [-s] [--debug] [--pretty]
       dedar --journal [--since TIME] [--device UID|HWID] [--run ID]
       dedar -h|--help|--version

Scans the wildcard entries of the targets file for devices, identifies every unit
behind the targets, reads or writes registers on all of them and prints one JSON
object.

output: standard output carries exactly one JSON document in every run, also after an
input error or a usage mistake (dedar ... | jq works). Progress and log records go
to standard error, each as it happens. Exit status: 0 when the result's "status" is
"ok": the run reached at least one device and did its task to the end; values are
reported one by one, so exit 0 still means to look for null (not read) and false (not
written) values and for "unreachable" targets. 1 when it is "fail": the run failed,
reached no device ("No device answered: every target is unreachable (see
\"unreachable\")."), was aborted with Ctrl+C ("aborted": true; a second Ctrl+C ends
the program at once), a firmware update left a unit off its target, or a targets file,
list or workbook cannot be used (nothing was sent to any device). 2 for a usage mistake
(an unknown option, a missing value, options that do not go together), named on
standard error with "Try 'dedar --help'.".

options:
  -t PATH          targets file (required)
  -r LIST          registers to read, comma-separated mnemonics: idfwvs,stdvnm or
                   "idfwvs, stdvnm"; -r given twice reads both lists. An unknown name
                   is an error naming it (tkdm-export lists every register)
  --xlsx FILE      with -r: also write what was read to FILE as the settings workbook
                   (one row per device; it can be edited and imported by tkmt)
  -w LIST          values to write, comma-separated mnemonic=value: "stdvnm=Rack 12, stpkdr=250";
                   -w given twice writes both lists. An unknown name or a pair without
                   exactly one "=" is an error naming it, and nothing is written
                   A value "@FILE" is the one line of FILE, "-" one line of standard input
                   ("@@" starts a literal "@"). Give keys and passwords that way
                   (iarc4k=@key.txt, sncmpr=-): a value on the command line is visible to
                   every local user and stays in the shell's history. Messages show a
                   secret's pair only as NAME=***
  --write-xlsx FILE
                   write the settings workbook FILE to the devices of the targets: each
                   row's values to its device, its unit address through the renumbering;
                   every written value is read back and compared
  --reboot         with --write-xlsx: reboot the devices whose written registers need a
                   reboot to take effect (otherwise they keep the old setting until then)
  --firmware IMAGE update the firmware of the devices of the targets to IMAGE, a file named
                   as delivered (TKFW-0260-0A1B2C3D-9F8E-231201000042_PL0042.bin); planned as
                   the firmware dialog does: one broadcast per ring where every unit of the
                   ring can take the image, otherwise unit by unit
  --no-broadcast   with --firmware: update every device on its own (slow)
  --dry-run        with --write-xlsx: write and renumber nothing; list per device what a
                   write would change ("changes": {MNEMONIC: {"current", "new"}}, secrets
                   only as "changed"), what it would refuse and why, and the unit-address
                   moves: where the devices drifted from the workbook.
                   With --firmware: send nothing; the result lists the plan per device
  --trust-new-certificates
                   pin the HTTPS certificate of every interface that has no pin yet and
                   whose certificate no trusted CA signed (trust on first use; the pins
                   are kept in ~/.local/share/TKMT/certificate_pins.json). Without it such
                   an interface is refused. A certificate that differs from its pin is
                   always refused, with both fingerprints; remove the pin to accept it
  --retry RUN_ID   repeat the changes of the journaled run RUN_ID that were not applied,
                   with the same values, on the devices of the targets found by hardware
                   id (a renumbered unit is still found); a firmware run updates again
                   the units that did not reach the target version. The result lists
                   "retried", "still_failing" and "not_found"
  --journal        print the journal's records as JSON lines (one object per line, oldest
                   first) and nothing else; with --since TIME (UTC, 2027-01-02 or
                   2027-01-02T16:00:00Z), --device UID|HWID and --run ID only those
  -s               silent: print only the JSON result
  --debug          log everything, including the library's debug lines (cancels -s)
  --pretty         indent the JSON result by 4 spaces
  -h, --help       show this help
  --version        print the version

targets file: a JSON object from target to connection parameters. A target is an IP
address (the whole ring behind it), a unit "IP#unit", or an IPv4 subnet with "*" as
its last part, such as 10.1.3.* (scanned for devices first; such entries also need
webapi_port and webapi_user). For example:
  {
    "10.1.2.3":   {"ipapi_key": "1234567890123456", "webapi_user": "admin",
                   "webapi_pass": "secret", "webapi_port": 80, "dontUse": []},
    "10.1.2.9#4": {"ipapi_key": "1234567890123456", "dontUse": ["WEBAPI"]},
    "10.1.3.*":   {"ipapi_key": "1234567890123456", "webapi_user": "admin",
                   "webapi_pass": "secret", "webapi_port": 443, "dontUse": []}
  }
Port 443 means HTTPS (another port with "webapi_https_port" in dedar_config.json).
"webapi_auth": "Basic" selects basic authentication (HTTPS only). Passwords, keys and
communities are never written over plain HTTP, where anyone on the network path reads
them, unless the entry holds "allow_plain_http_secrets": true.

writes: every value is checked for each device (its kind, firmware, the WEBAPI user's
role, the value itself) before anything is written; a device gets only what passes.
A unit address (idaddr) is written only when the targets file holds a single unit
target "IP#unit", no other unit of its ring has that address and no unit of the ring
needs renumbering; otherwise nothing is written.

workbook writes: rows are matched to the devices of the targets; rows without such a
device and devices without a row are listed in "not_in_selection" and "not_in_workbook".
Unit addresses may be swapped or moved within a ring: units move to temporary addresses
above every address in use first, then to their new ones, and each step is checked.
A register whose value the device acknowledges but does not hold afterwards is false.

result: {"status": "ok", "data": {UID: {"device": {"type", "ip", "unit"},
         "data": {MNEMONIC: VALUE}}}, "unknown_devices": [...], "renumber_devices": [...],
         "unreachable": [...], "missing_units": [...]}
or {"status": "fail", "message": ..., "reason": ..., ...}; "reason" says what exactly
(which option, file entry, register name or pair) where there is more to say. A read
value is null when it could not be read; a write status is true or false, and a write
entry also lists the refused values as "not_writable": [[MNEMONIC, REASON, NAME], ...]
(NAME, the register's long name, where the check named it so); a reason says the limit,
such as "invalid data length: 0 to 65535", "invalid register length: at most 16
characters" or "invalid input: a whole number". "unreachable" lists the targets from
which no unit answered (only there, not also in "unknown_devices") as {"target",
"reason", "message"}: nothing was read from or written to them, the other rings are
served as usual. Reasons: refused_login (WEBAPI user or password refused), no_reply (a
wrong ipapi_key, or no device there; or the unit of a unit target did not answer),
connection_refused (nothing listens on the port), bad_reply, scan_failed (the ring scan
broke off), scan_too_long (its replies did not end within its limit), no_units (the scan
found no unit). "missing_units" lists rings whose scan found fewer units than the ring's
own count, as {"interface", "expected", "found"}. A workbook dry run
adds "dry_run": true, per device "changes" and the "unit_address_moves".
A workbook that cannot be read, or unit addresses that would clash, give "status": "fail"
with the reason and nothing is written; a failed renumbering gives "status": "fail" with
its reason and the statuses as far as it got.

journal: every run that changes devices (-w, --write-xlsx, --firmware, --retry) appends
to the journal in the folder "journal" of the window's data folder (~/.local/share/TKMT/
journal), or the folder of the setting journal_dir: one run record, one record per
change with the value before, the value asked for and the outcome as verified
("applied" only after a matching read-back, "refused", "not_applied", "unverified",
"failed"), and an end record; secrets only as "changed"/"unchanged". A run whose journal
cannot be written does not start. Before the first write the current values of what
the run will change are saved as a settings workbook RUN_ID-before.xlsx in that folder;
the result names it ("snapshot"), and dedar -t TARGETS --write-xlsx SNAPSHOT restores it
(--dry-run shows what a restore would change).

firmware: progress goes to standard error, one line per change of an update's status
(unless -s). The result's data gives per device "status" (the update's final status, or
"Not updated"), "target", "before" and "after" (firmware versions) and "note"; with
--dry-run "current", "target", "kind" (individual, broadcast master, collateral or
incompatible) and "note". After a broadcast each unit is asked for its version for at
most 30 s (plus one read); one off the target makes the status "fail". Ctrl+C aborts:
updates that already sent their last block still verify, reboot and report, and the
status is "fail"; a second Ctrl+C ends the program at once.
)";

// Checks each argument by itself and stops at the first mistake, with its text in problem if that
// is not null. A returned Options is well formed but may still hold options that exclude each
// other, which combinationProblem finds. The arguments are expected without the program's name,
// since index 0 is already read as an option.
std::optional<Options> parseOptions(const std::vector<std::string>& arguments, std::string* problem) {
  Options options;
  auto refuse = [&](const std::string& why) -> std::optional<Options> {
    if (problem) *problem = why;
    return std::nullopt;
  };
  // Lists given twice merge, as one list would; a file given twice is a mistake.
  auto append = [](std::optional<std::string>& list, const std::string& more) {
    // The comma makes -r a -r b the same text as -r a,b, so the list parsers need not know how
    // often the option was given.
    list = list ? *list + "," + more : more;
  };
  for (size_t n = 0; n < arguments.size(); ++n) {
    const std::string& argument = arguments[n];
    if (argument == "--since" || argument == "--device" || argument == "--run" || argument == "--retry") {
      // The argument that follows is taken as the value whatever it looks like, even with a
      // leading dash; only the end of the command line counts as a missing value.
      if (n + 1 >= arguments.size()) return refuse("option '" + argument + "' needs a value");
      std::optional<std::string>& value = argument == "--since"    ? options.since
                                          : argument == "--device" ? options.device
                                          : argument == "--run"    ? options.run
                                                                   : options.retry;
      if (value) return refuse("option '" + argument + "' given twice");
      // Advancing n here consumes the value, so the loop does not look at it as an option of its
      // own.
      value = arguments[++n];
      continue;
    }
    if (argument == "--journal") {
      options.journal = true;
      continue;
    }
    if (argument == "-t" || argument == "-r" || argument == "-w" || argument == "--xlsx" || argument == "--write-xlsx" ||
        argument == "--firmware") {
      if (n + 1 >= arguments.size()) return refuse("option '" + argument + "' needs a value");
      const std::string& given = arguments[++n];
      if (argument == "-r") {
        // Only the read list is lowercased as a whole. It holds nothing but names, whereas in a
        // write list this would also change the values.
        append(options.read, asciiLower(given));
        continue;
      }
      if (argument == "-w") {
        append(options.write, given);
        continue;
      }
      std::optional<std::string>& file = argument == "-t"       ? options.targets
                                         : argument == "--xlsx" ? options.xlsx
                                         : argument == "--write-xlsx" ? options.writeXlsx
                                                                      : options.firmware;
      // A second file cannot be merged as a list can, and silently taking the last one could send
      // a run to other targets than the operator believes.
      if (file) return refuse("option '" + argument + "' given twice");
      file = given;
    } else if (argument == "-s") {
      options.silent = true;
    } else if (argument == "--debug") {
      options.debug = true;
    } else if (argument == "--reboot") {
      options.reboot = true;
    } else if (argument == "--no-broadcast") {
      options.noBroadcast = true;
    } else if (argument == "--dry-run") {
      options.dryRun = true;
    } else if (argument == "--trust-new-certificates") {
      options.trustNewCertificates = true;
    } else if (argument == "--pretty") {
      options.pretty = true;
    } else if (argument == "-h" || argument == "--help") {
      options.help = true;
    } else if (argument == "--version") {
      options.version = true;
    } else if (!argument.empty() && argument[0] == '-') {
      // A lone "-" ends up here too: it means standard input only as a value inside a -w list.
      return refuse("unknown option '" + argument + "'");
    } else if (n >= 2 && (arguments[n - 2] == "-r" || arguments[n - 2] == "-w") && !arguments[n - 1].empty() &&
               arguments[n - 1].back() == ',') {
      // Catches -r idfwvs, stdvnm without quotes, which the shell passes as "-r", "idfwvs," and
      // "stdvnm": the list ends in a comma and the stray word follows it. The message joins both
      // pieces again within quotes. They pass through shownPairs because in a write list either
      // may carry a secret's value.
      return refuse("unexpected argument '" + shownPairs(argument) +
                    "': a list with blanks after its commas needs quotes, as in " + arguments[n - 2] + " \"" +
                    shownPairs(arguments[n - 1] + " " + argument) + "\"");
    } else {
      return refuse("unexpected argument '" + shownPairs(argument) + "' (options come with a dash, such as -t FILE)");
    }
  }
  // Done after the loop so that --debug wins over -s in whichever order the two were given.
  if (options.debug) options.silent = false;
  return options;
}

// Returns the first conflict found, or nullopt when the options go together. A lone --help or
// --version counts as no task and would be refused, so those two have to be handled before this is
// called. A missing -t is not reported here either.
std::optional<UsageProblem> combinationProblem(const Options& options) {
  // Each option that names a task adds one, and exactly one is allowed: -r with -w gives 2 and is
  // refused. The checks further down rely on this, for instance that a firmware run is not a
  // workbook write at the same time.
  const int tasks = int{options.read.has_value()} + int{options.write.has_value()} +
                    int{options.writeXlsx.has_value()} + int{options.firmware.has_value()} + int{options.journal} +
                    int{options.retry.has_value()};
  if (tasks != 1)
    return UsageProblem{"Invalid Read/Write input",
                        tasks == 0 ? "give one of -r, -w, --write-xlsx, --firmware, --retry and --journal"
                                   : "give only one of -r, -w, --write-xlsx, --firmware, --retry and --journal"};
  if ((options.since || options.device || options.run) && !options.journal)
    return UsageProblem{"--since, --device and --run go with --journal", ""};
  if (options.journal && options.targets) return UsageProblem{"--journal reads the journal alone; give no -t", ""};
  if (options.reboot && !options.writeXlsx) return UsageProblem{"--reboot goes with a workbook write (--write-xlsx)", ""};
  // What passes is --firmware, or --write-xlsx without --reboot. The firmware case need not look
  // at --reboot, because the check above has already refused it without a workbook.
  if (options.dryRun && !options.firmware && (!options.writeXlsx || options.reboot))
    return UsageProblem{"--dry-run goes with a workbook write (--write-xlsx) and without --reboot, or with --firmware", ""};
  if (options.xlsx && !options.read) return UsageProblem{"--xlsx goes with a read (-r)", ""};
  if (options.noBroadcast && !options.firmware)
    return UsageProblem{"--no-broadcast goes with a firmware update (--firmware)", ""};
  return std::nullopt;
}

// Gives either the parsed values or the reason they were refused, and the caller tells them apart
// by the type held. The resolver runs after the text has been split at "," and "=", so a value
// from a file or from standard input may contain both characters. warn is called without a test
// and must hold a function.
WriteValues parseWriteValues(const std::string& text, std::istream& in,
                             const std::function<void(const std::string&)>& warn) {
  // Lives outside the resolver because all pairs of one list share the stream: with "a=-, b=-" the
  // first pair takes the line and the second is refused rather than given whatever comes next.
  bool stdinTaken = false;
  auto resolve = [&](const std::string& mnemonic, const std::string& given,
                     std::string& problem) -> std::optional<std::string> {
    if (given == "-") {
      if (stdinTaken) return problem = "Only one value can be read from standard input (\"-\").", std::nullopt;
      stdinTaken = true;
      auto line = oneLine(in);
      if (!line) problem = "The value of " + mnemonic + " on standard input is longer than one line of 64 KiB.";
      return line;
    }
    // Has to come before the test for a single "@", which would otherwise open a file. "@@home"
    // loses one character and becomes the literal value "@home".
    if (given.rfind("@@", 0) == 0) return given.substr(1);
    if (given.rfind("@", 0) == 0) {
      // The path is all that follows the "@", trailing blanks included. It cannot contain "," or
      // "=", as the list was already split at them.
      const std::string path = given.substr(1);
      std::ifstream file(path, std::ios::binary);
      if (!file)
        return problem = "Cannot read the value of " + mnemonic + " from " + path + ": " + std::strerror(errno) + ".",
               std::nullopt;
      auto line = oneLine(file);
      char rest;
      // One line end after the value is fine, as oneLine has consumed it; any byte beyond it means
      // a second line, even an empty one. An empty file passes and gives an empty value.
      if (!line || file.get(rest))
        return problem = "The value file " + path + " of " + mnemonic + " must hold one line.", std::nullopt;
      return line;
    }
    // Only values typed in full get this far, since those from standard input or a file have
    // returned above. An empty value reveals nothing and gives no warning, and after a warning the
    // value is used all the same.
    if (isSecretRegister(mnemonic) && !given.empty())
      warn("Warning: the value of " + mnemonic + " is given on the command line, where every local user can read "
           "it and the shell's history keeps it. Give it as " + mnemonic + "=@FILE or " + mnemonic +
           "=- (standard input) instead.");
    return given;
  };
  std::string problem;
  if (auto values = parseWriteInput(text, &problem, resolve)) return std::move(*values);
  return problem;
}

// Returns nullopt when the targets allow an address write, otherwise the sentence for the
// operator. It looks only at the form of the target; whether the address is free in the ring is
// not decided here.
std::optional<std::string> unitAddressTargetProblem(const TargetMap& targets) {
  const char* rule = "A unit address (idaddr) is written only to a single unit target (IP#unit)";
  if (targets.size() != 1) return fmt::format("{}; the targets file holds {} targets.", rule, targets.size());
  const std::string& key = targets.begin()->first;
  if (key.find('#') == std::string::npos || key.find('*') != std::string::npos)
    return fmt::format("{}; {} is not one.", rule, key);
  return std::nullopt;
}

// Gives one true or false for every value asked for, under the name the operator used. asked is
// what was requested, accepted what passed the checks and was sent, and written the answer by sent
// name. False covers every case short of a confirmed write: refused, missing in the answer, or no
// answer object at all.
Json writeStatuses(const OrderedMap<Value>& asked, const OrderedMap<Value>& accepted, const Json& written) {
  Json statuses = Json::object();
  for (const auto& [mnemonic, value] : asked) {
    // Names and passwords travel together as the accounts' "login".
    const bool account = (mnemonic == "usname" || mnemonic == "uspswd") && accepted.count("login");
    // With usname and uspswd asked for and {"login": true} in written, both names get true. If
    // accepted has no "login", each is looked up under its own name like any other register.
    const std::string sentAs = account ? "login" : mnemonic;
    bool status = false;
    // The type is tested before the value is taken, so an entry that is not a boolean counts as
    // not written.
    if (accepted.count(sentAs) && written.is_object() && written.contains(sentAs) && written[sentAs].is_boolean())
      status = written[sentAs].get<bool>();
    statuses[mnemonic] = status;
  }
  return statuses;
}

// Blanks around names and empty parts are dropped, so "idfwvs, ,stdvnm," gives two names. Order
// and duplicates stay as given, and names are not checked here; that is left to readInputProblem.
std::vector<std::string> parseReadInput(const std::string& text) {
  std::vector<std::string> names;
  for (const auto& part : split(text, ',')) {
    std::string name = trimBlanks(part);
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

std::optional<std::string> readInputProblem(const std::vector<std::string>& mnemonics) {
  // A list such as "," is not empty as text but leaves no names after parsing, and would otherwise
  // pass as a read of nothing.
  if (mnemonics.empty()) return "no register names given";
  std::vector<std::string> unknown;
  for (const auto& name : mnemonics) {
    if (!registerLookup(name)) unknown.push_back(name);
  }
  if (unknown.empty()) return std::nullopt;
  return unknownNamesReason(unknown);
}

// Works through the pairs from left to right. A malformed pair or a value that cannot be resolved
// ends it at once, while unknown names are collected and reported together at the end; either way
// no values are returned, so a list is never applied in part. With resolve set, files and standard
// input may already have been read when a later pair is refused.
std::optional<OrderedMap<Value>> parseWriteInput(const std::string& text, std::string* problem,
                                                 const ValueResolver& resolve) {
  auto refuse = [&](const std::string& why) -> std::optional<OrderedMap<Value>> {
    if (problem) *problem = why;
    return std::nullopt;
  };
  OrderedMap<Value> values;
  std::vector<std::string> unknown;
  auto fromFile = [](const std::string& mnemonic) {
    return "; give it as " + mnemonic + "=@FILE or " + mnemonic + "=- (standard input)";
  };
  std::string secretBefore;  // the secret register of the pair before, if it was one
  for (const auto& given : split(text, ',')) {
    // "a=1, b=2": the blank belongs to the list, not to the name.
    const std::string pair = given.substr(std::min(given.size(), given.find_first_not_of(" \t")));
    if (pair.empty()) continue;
    // split gives at least one part, so parts[0] exists: "a" has one, "a=b" two and "a=b=c" three.
    // For a secret register NAME, "NAME=ab,cd" arrives as two pieces; the second has no "=", so
    // the message names NAME=*** and leaves out "cd".
    auto parts = split(pair, '=');
    // What follows a secret and names no register is the rest of that secret, cut at a
    // comma: it is not repeated.
    if (!secretBefore.empty() && (parts.size() < 2 || !registerLookup(trimBlanks(parts[0]))))
      return refuse("\"" + secretBefore + "=***\": a value cannot hold \",\"" + fromFile(secretBefore));
    if (parts.size() != 2) {
      const std::string name = trimBlanks(parts[0]);
      // Only a pair with more than one "=" has a value that was cut, and for a secret the message
      // then adds the ways to give it unsplit.
      const bool secret = parts.size() > 2 && isSecretRegister(asciiLower(name));
      return refuse("\"" + shownPair(pair) + "\": " +
                    (parts.size() < 2 ? "no \"=\"; write NAME=VALUE"
                                      : "more than one \"=\"; a value cannot hold \"=\"" + (secret ? fromFile(name) : "")));
    }
    // Blanks around the name are dropped, but those after the "=" belong to the value: "stdvnm=
    // Rack" keeps its leading blank.
    const std::string mnemonic = trimBlanks(parts[0]);
    // Set anew for each complete pair, so only the piece directly after a secret is suspected of
    // being its rest. In "NAME=ab, stdvnm=x, foo=1" the foo follows an ordinary register and is
    // reported as an unknown name.
    secretBefore = isSecretRegister(asciiLower(mnemonic)) ? mnemonic : "";
    const Register* reg = registerLookup(mnemonic);
    if (!reg) {
      // For "=5" the name is empty and appears in the message as a pair of quotes, so that it can
      // be seen.
      unknown.push_back(mnemonic.empty() ? "\"\"" : mnemonic);
      continue;
    }
    std::string value = parts[1];
    // Without a resolver "@FILE" and "-" are ordinary text. A resolver that returns nullopt must
    // have set why, because that is all the caller learns.
    if (resolve) {
      std::string why;
      auto resolved = resolve(mnemonic, value, why);
      if (!resolved) return refuse(why);
      value = std::move(*resolved);
    }
    // A value that does not fit the register's format is kept as an empty Value instead of
    // refusing the list, so the name stays among those asked for. A name given twice keeps its
    // last value.
    values[mnemonic] = formatData(*reg, Value(value)).value_or(Value());
  }
  // Comes before the test for an empty result: "foo=1" with an unknown foo leaves no values
  // either, and the operator should read which name was wrong.
  if (!unknown.empty()) return refuse(unknownNamesReason(unknown));
  if (values.empty()) return refuse("no NAME=VALUE pairs given");
  return values;
}

// Says which kind of input the register expects, for a value that could not be converted.
std::string invalidInputReason(const Register& reg) {
  // Goes before the type, because a register with several channels cannot be served by the single
  // value of a NAME=VALUE pair, whatever its type.
  if (reg.Repeats > 1)
    return "invalid input: " + std::to_string(reg.channelCount()) + " values, one per channel (write it with --write-xlsx)";
  switch (reg.Type) {
    case RegisterType::INT:
      return "invalid input: a whole number";
    case RegisterType::FD:
      return "invalid input: a decimal number";
    default:
      return "invalid input: a text";
  }
}

std::string refusalMnemonic(const std::string& label) {
  // A label that belongs to no register is passed on unchanged, so a refusal keeps some name in
  // the result.
  const Register* reg = refusedRegister(label);
  return reg ? reg->Mnemonic : label;
}

}  // namespace dedar::cli

#include "dedar/cli/Options.h"

#include <spdlog/fmt/fmt.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "dedar/Helper.h"
#include "dedar/Utf8.h"
#include "dedar/tkdm/RegisterHelper.h"

namespace dedar::cli {

namespace {

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t begin = 0;
  for (;;) {
    size_t end = text.find(separator, begin);
    parts.push_back(text.substr(begin, end - begin));
    if (end == std::string::npos) return parts;
    begin = end + 1;
  }
}

// A secret's file or a line of standard input; more is not one value.
constexpr size_t kLongestValue = 64 * 1024;

// The first line of a stream, without its line end; nullopt when more follows.
std::optional<std::string> oneLine(std::istream& in) {
  std::string line;
  char c;
  while (line.size() <= kLongestValue && in.get(c) && c != '\n') line += c;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > kLongestValue) return std::nullopt;
  return line;
}

}  // namespace

const char* const kHelp = R"(usage: dedar -t TARGETS.json (-r MNEMONICS [--xlsx FILE] | -w ASSIGNMENTS |
             --write-xlsx FILE [--reboot | --dry-run] | --firmware IMAGE [--no-broadcast] [--dry-run])
             [--trust-new-certificates] [-s] [--debug] [--pretty]

Scans the wildcard entries of the targets file for devices, identifies every unit
behind the targets, reads or writes registers on all of them and prints one JSON
object. The exit status is 0 in every case; the JSON's "status" tells the outcome.

options:
  -t PATH          targets file (required)
  -r LIST          registers to read, comma-separated mnemonics: idfwvs,stdvnm
  --xlsx FILE      with -r: also write what was read to FILE as the settings workbook
                   (one row per device; it can be edited and imported by tkmt)
  -w LIST          values to write, comma-separated mnemonic=value: stdvnm=Rack 12,stpkdr=250.
                   A value "@FILE" is the one line of FILE, "-" one line of standard input
                   ("@@" starts a literal "@"). Give keys and passwords that way
                   (iarc4k=@key.txt, uspswd=-): a value on the command line is visible to
                   every local user and stays in the shell's history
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
  -s               silent: print only the JSON result
  --debug          log everything, including the library's debug lines (cancels -s)
  --pretty         indent the JSON result by 4 spaces
  -h, --help       show this help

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
         "unreachable": [...]}
or {"status": "fail", "message": ..., ...}. A read value is null when it could not be
read; a write status is true or false, and a write entry also lists the refused values
with their reasons as "not_writable": [[NAME, REASON], ...]. "unreachable" names the
targets from which no unit answered: nothing was read from or written to them.
A workbook that cannot be read, or unit addresses that would clash, give "status": "fail"
with the reason and nothing is written; a failed renumbering gives "status": "fail" with
its reason and the statuses as far as it got.

firmware: progress goes to standard error, one line per change of an update's status
(unless -s). The result's data gives per device "status" (the update's final status, or
"Not updated"), "target", "before" and "after" (firmware versions) and "note"; with
--dry-run "current", "target", "kind" (individual, broadcast master, collateral or
incompatible) and "note". Ctrl+C aborts: updates that already sent their last block
still verify, reboot and report; a second Ctrl+C ends the program at once.
)";

std::optional<Options> parseOptions(const std::vector<std::string>& arguments) {
  Options options;
  for (size_t n = 0; n < arguments.size(); ++n) {
    const std::string& argument = arguments[n];
    auto value = [&]() -> std::optional<std::string> {
      if (n + 1 >= arguments.size()) return std::nullopt;
      return arguments[++n];
    };
    if (argument == "-t" || argument == "-r" || argument == "-w" || argument == "--xlsx" || argument == "--write-xlsx" ||
        argument == "--firmware") {
      auto given = value();
      if (!given) return std::nullopt;
      if (argument == "--firmware") options.firmware = *given;
      if (argument == "-t") options.targets = *given;
      if (argument == "--xlsx") options.xlsx = *given;
      if (argument == "--write-xlsx") options.writeXlsx = *given;
      if (argument == "-r") {
        options.read = asciiLower(*given);
      }
      if (argument == "-w") options.write = *given;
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
    } else {
      return std::nullopt;
    }
  }
  if (options.debug) options.silent = false;
  return options;
}

WriteValues parseWriteValues(const std::string& text, std::istream& in,
                             const std::function<void(const std::string&)>& warn) {
  OrderedMap<Value> values;
  bool stdinTaken = false;
  for (const auto& pair : split(text, ',')) {
    const size_t equals = pair.find('=');
    if (equals == std::string::npos || pair.find('=', equals + 1) != std::string::npos) return "Could not parse input";
    const std::string mnemonic = pair.substr(0, equals);
    const Register* reg = registerLookup(mnemonic);
    if (!reg) return "Could not parse input";
    std::string value = pair.substr(equals + 1);
    if (value == "-") {
      if (stdinTaken) return "Only one value can be read from standard input (\"-\").";
      stdinTaken = true;
      auto line = oneLine(in);
      if (!line) return "The value of " + mnemonic + " on standard input is longer than one line of 64 KiB.";
      value = *line;
    } else if (value.rfind("@@", 0) == 0) {
      value = value.substr(1);
    } else if (value.rfind("@", 0) == 0) {
      const std::string path = value.substr(1);
      std::ifstream file(path, std::ios::binary);
      if (!file) return "Cannot read the value of " + mnemonic + " from " + path + ": " + std::strerror(errno) + ".";
      auto line = oneLine(file);
      char rest;
      if (!line || file.get(rest)) return "The value file " + path + " of " + mnemonic + " must hold one line.";
      value = *line;
    } else if (isSecretRegister(mnemonic) && !value.empty()) {
      warn("Warning: the value of " + mnemonic + " is given on the command line, where every local user can read "
           "it and the shell's history keeps it. Give it as " + mnemonic + "=@FILE or " + mnemonic +
           "=- (standard input) instead.");
    }
    values[mnemonic] = formatData(*reg, Value(value)).value_or(Value());
  }
  return values;
}

std::optional<std::string> unitAddressTargetProblem(const TargetMap& targets) {
  const char* rule = "A unit address (idaddr) is written only to a single unit target (IP#unit)";
  if (targets.size() != 1) return fmt::format("{}; the targets file holds {} targets.", rule, targets.size());
  const std::string& key = targets.begin()->first;
  if (key.find('#') == std::string::npos || key.find('*') != std::string::npos)
    return fmt::format("{}; {} is not one.", rule, key);
  return std::nullopt;
}

Json writeStatuses(const OrderedMap<Value>& asked, const OrderedMap<Value>& accepted, const Json& written) {
  Json statuses = Json::object();
  for (const auto& [mnemonic, value] : asked) {
    // Names and passwords travel together as the accounts' "login".
    const bool account = (mnemonic == "usname" || mnemonic == "uspswd") && accepted.count("login");
    const std::string sentAs = account ? "login" : mnemonic;
    bool status = false;
    if (accepted.count(sentAs) && written.is_object() && written.contains(sentAs) && written[sentAs].is_boolean())
      status = written[sentAs].get<bool>();
    statuses[mnemonic] = status;
  }
  return statuses;
}

std::vector<std::string> parseReadInput(const std::string& text) { return split(text, ','); }

std::optional<OrderedMap<Value>> parseWriteInput(const std::string& text) {
  OrderedMap<Value> values;
  for (const auto& pair : split(text, ',')) {
    auto parts = split(pair, '=');
    if (parts.size() != 2) return std::nullopt;
    const Register* reg = registerLookup(parts[0]);
    if (!reg) return std::nullopt;
    values[parts[0]] = formatData(*reg, Value(parts[1])).value_or(Value());
  }
  return values;
}

}  // namespace dedar::cli

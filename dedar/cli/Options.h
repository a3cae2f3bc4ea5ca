#pragma once
// The command line's options and the parsing of its read and write lists.
#include <functional>
#include <istream>
#include <optional>
#include <variant>
#include <string>
#include <vector>

#include "dedar/tkdm/Value.h"
#include "dedar/ConnectionParams.h"
#include "dedar/Json.h"
#include "dedar/TargetsFile.h"

namespace dedar::cli {

struct Options {
  std::optional<std::string> targets;  // -t
  std::optional<std::string> read;     // -r, lower-cased
  std::optional<std::string> write;    // -w
  std::optional<std::string> xlsx;     // --xlsx: the read also written as a workbook
  std::optional<std::string> writeXlsx;  // --write-xlsx: a workbook written to the targets
  bool reboot = false;                 // --reboot: with --write-xlsx
  std::optional<std::string> firmware;  // --firmware: an image for the targets' devices
  bool noBroadcast = false;             // --no-broadcast: with --firmware
  bool dryRun = false;                  // --dry-run: with --write-xlsx or --firmware, nothing is sent
  bool silent = false;                 // -s, cancelled by --debug
  bool debug = false;
  bool pretty = false;
  bool help = false;
  bool trustNewCertificates = false;  // --trust-new-certificates: pin unpinned HTTPS certificates
};

// nullopt for an unknown option or a missing value.
std::optional<Options> parseOptions(const std::vector<std::string>& arguments);

std::vector<std::string> parseReadInput(const std::string& text);
// mnemonic -> value converted for its register (null when it does not convert);
// nullopt for an unknown mnemonic or a pair without exactly one "=".
std::optional<OrderedMap<Value>> parseWriteInput(const std::string& text);

// Like parseWriteInput, with the values' sources: "NAME=@FILE" takes the one line of
// FILE, "NAME=-" one line of standard input (in), "@@" starts a literal "@". The
// problem text when a source cannot be read or the input does not parse; each secret
// given inline is told to warn (the command line is visible to every local user).
using WriteValues = std::variant<OrderedMap<Value>, std::string>;
WriteValues parseWriteValues(const std::string& text, std::istream& in,
                             const std::function<void(const std::string&)>& warn);

// Why a unit address may not be written to these targets (only to one "IP#unit"), or
// nullopt.
std::optional<std::string> unitAddressTargetProblem(const TargetMap& targets);

// One device's write statuses, mnemonic by mnemonic as asked: the written status of an
// accepted value ("login" for user names and passwords), false for a refused one.
Json writeStatuses(const OrderedMap<Value>& asked, const OrderedMap<Value>& accepted, const Json& written);

extern const char* const kHelp;

}  // namespace dedar::cli

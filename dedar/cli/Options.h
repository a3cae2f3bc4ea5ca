#pragma once
// The command line's options and the parsing of its read and write lists.
#include <functional>
#include <istream>
#include <optional>
#include <variant>
#include <string>
#include <vector>

#include "dedar/tkdm/Registers.h"
#include "dedar/tkdm/Value.h"
#include "dedar/ConnectionParams.h"
#include "dedar/Json.h"
#include "dedar/TargetsFile.h"

namespace dedar::cli {

struct Options {
  std::optional<std::string> targets;  // -t
  std::optional<std::string> read;     // -r, lower-cased; repeated ones joined by ","
  std::optional<std::string> write;    // -w; repeated ones joined by ","
  std::optional<std::string> xlsx;     // --xlsx: the read also written as a workbook
  std::optional<std::string> writeXlsx;  // --write-xlsx: a workbook written to the targets
  bool reboot = false;                 // --reboot: with --write-xlsx
  std::optional<std::string> firmware;  // --firmware: an image for the targets' devices
  bool noBroadcast = false;             // --no-broadcast: with --firmware
  bool dryRun = false;                  // --dry-run: with --write-xlsx or --firmware, nothing is sent
  bool journal = false;                 // --journal: print the journal's records
  std::optional<std::string> since;     // --since TIME: with --journal
  std::optional<std::string> device;    // --device UID|HWID: with --journal
  std::optional<std::string> run;       // --run ID: with --journal
  std::optional<std::string> retry;     // --retry RUN_ID: repeat what a run did not apply
  bool silent = false;                 // -s, cancelled by --debug
  bool debug = false;
  bool pretty = false;
  bool help = false;
  bool trustNewCertificates = false;  // --trust-new-certificates: pin unpinned HTTPS certificates
  bool version = false;
};

// nullopt for an unknown option, a missing value or a file option given twice; problem
// (when given) then says which, such as "unknown option '--prety'".
std::optional<Options> parseOptions(const std::vector<std::string>& arguments, std::string* problem = nullptr);

// A usage mistake in options that parsed: the message of the result ("Invalid
// Read/Write input", or the combination that does not go together) and what to do.
struct UsageProblem {
  std::string message;
  std::string reason;
};
std::optional<UsageProblem> combinationProblem(const Options& options);

// The mnemonics of a read list: split at ",", blanks around each name dropped, empty
// entries (a trailing comma) skipped.
std::vector<std::string> parseReadInput(const std::string& text);
// Why a read list cannot be read, naming its unknown names (and a known name close to a
// misspelt one); nullopt when every name is a register.
std::optional<std::string> readInputProblem(const std::vector<std::string>& mnemonics);
// mnemonic -> value converted for its register (null when it does not convert);
// nullopt for an unknown mnemonic or a pair without exactly one "=", problem (when
// given) then naming the pair and why. Blanks before a mnemonic are dropped ("a=1, b=2").
// resolve (when given) turns each value as given into the text to convert, or gives
// nullopt with its problem set.
using ValueResolver =
    std::function<std::optional<std::string>(const std::string& mnemonic, const std::string& given, std::string& problem)>;
std::optional<OrderedMap<Value>> parseWriteInput(const std::string& text, std::string* problem = nullptr,
                                                 const ValueResolver& resolve = {});

// What a refused value says about what would be accepted, for a value that does not
// convert for its register: "invalid input: a whole number" and the like.
std::string invalidInputReason(const Register& reg);

// A refusal's label (a register's long name, or a label of its own such as "unitAddress")
// as the results name registers: by mnemonic; labels of no register stay as they are.
std::string refusalMnemonic(const std::string& label);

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

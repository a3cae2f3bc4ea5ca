#pragma once
// The command line's options and the parsing of its read and write lists.
#include <optional>
#include <string>
#include <vector>

#include "dedar/tkdm/Value.h"
#include "dedar/ConnectionParams.h"
#include "dedar/Json.h"

namespace dedar::cli {

struct Options {
  std::optional<std::string> targets;  // -t
  std::optional<std::string> read;     // -r, lower-cased
  std::optional<std::string> write;    // -w
  bool silent = false;                 // -s, cancelled by --debug
  bool debug = false;
  bool pretty = false;
  bool help = false;
};

// nullopt for an unknown option or a missing value.
std::optional<Options> parseOptions(const std::vector<std::string>& arguments);

std::vector<std::string> parseReadInput(const std::string& text);
// mnemonic -> value converted for its register (null when it does not convert);
// nullopt for an unknown mnemonic or a pair without exactly one "=".
std::optional<OrderedMap<Value>> parseWriteInput(const std::string& text);

// The targets file: a JSON object from target key to connection parameters. Throws
// std::invalid_argument saying what is wrong.
TargetMap parseTargets(const std::string& text);

extern const char* const kHelp;

}  // namespace dedar::cli

#pragma once
// The targets file (the command line's -t, the window's --targets): a JSON object from
// target key to connection parameters.
#include <cstddef>
#include <optional>
#include <string>

#include "dedar/ConnectionParams.h"

namespace dedar {

// Far above any real site; a bigger file is refused before it is read.
constexpr std::size_t MAX_TARGETS_FILE_BYTES = 16 * 1024 * 1024;

// Throws std::invalid_argument saying what is wrong.
TargetMap parseTargets(const std::string& text);

// Reads and parses the file at path. Throws std::invalid_argument saying what is wrong
// (unreadable, too big, or what parseTargets finds).
TargetMap readTargetsFile(const std::string& path);

// Why a target key is none of an IP address, "IP#unit" and an IPv4 subnet, or nullopt.
std::optional<std::string> targetKeyProblem(const std::string& key);

// An IPv4 subnet key with "*" as its whole last part ("10.1.2.*"): the only wildcard
// whose found addresses map back to their target.
bool isSubnetTarget(const std::string& key);

}  // namespace dedar

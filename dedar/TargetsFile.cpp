/*
 * Reads a targets file into a map from target key to connection parameters and refuses the whole
 * file at the first bad entry. readTargetsFile checks the kind and size of the path and collects
 * the bytes, parseTargets checks the JSON and each target, and isSubnetTarget decides which
 * wildcard keys are allowed. Problems these checks find are thrown as std::invalid_argument.
 */
#include "dedar/TargetsFile.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "dedar/Helper.h"

namespace dedar {

TargetMap parseTargets(const std::string& text) {
  Json json;
  try {
    json = Json::parse(text);
  } catch (const Json::exception&) {
    // The parser's own message is left out because it can quote the text it read, and this file
    // can hold keys.
    throw std::invalid_argument("the targets file is not valid JSON");
  }
  if (!json.is_object()) throw std::invalid_argument("the targets file must hold a JSON object of targets");
  TargetMap targets;
  for (const auto& [key, value] : json.items()) {
    ConnectionParams params;
    try {
      params = ConnectionParams::fromJson(value);
    } catch (const std::invalid_argument& error) {
      throw std::invalid_argument("target " + key + ": " + error.what());
    }
    for (const auto& name : params.dontUse) {
      // The comparison is exact, so "ipapi" in lower case is refused.
      if (name != "IPAPI" && name != "WEBAPI")
        throw std::invalid_argument("target " + key + ": unknown protocol \"" + name + "\" in dontUse");
    }
    if (key.find('*') != std::string::npos && !isSubnetTarget(key))
      throw std::invalid_argument("target " + key + ": \"*\" may stand only for the last part of an IPv4 address, as in "
                                  "10.1.2.*");
    // The length is counted in bytes, so a character outside ASCII counts more than once.
    if (params.uses("IPAPI") && params.ipapi_key.size() != 16)
      throw std::invalid_argument("target " + key + ": \"ipapi_key\" must be 16 characters (or list IPAPI in dontUse)");
    targets[key] = std::move(params);
  }
  return targets;
}

TargetMap readTargetsFile(const std::string& path) {
  const auto tooBig = [&] {
    return std::invalid_argument(path + " is larger than " + std::to_string(MAX_TARGETS_FILE_BYTES / (1024 * 1024)) +
                                 " MiB, too big for a targets file");
  };
  std::error_code error;
  if (std::filesystem::is_directory(path, error))
    throw std::invalid_argument("cannot read " + path + ": a folder, not a file");
  if (std::filesystem::is_regular_file(path, error) && std::filesystem::file_size(path, error) > MAX_TARGETS_FILE_BYTES)
    throw tooBig();
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::invalid_argument("cannot read " + path);
  // A pipe has no size to check first: read in chunks up to the limit.
  std::string text;
  std::array<char, 65536> chunk;
  // The last read usually comes up short and fails, but its bytes still count: 70000 bytes arrive
  // as 65536 and then 4464.
  while (in.read(chunk.data(), chunk.size()) || in.gcount() > 0) {
    text.append(chunk.data(), std::size_t(in.gcount()));
    if (text.size() > MAX_TARGETS_FILE_BYTES) throw tooBig();
  }
  // Tells a read error from a normal end of file, so that a partly read text is not parsed.
  if (in.bad()) throw std::invalid_argument("cannot read " + path);
  return parseTargets(text);
}

bool isSubnetTarget(const std::string& key) {
  if (key.size() < 2 || key.compare(key.size() - 2, 2, ".*") != 0) return false;
  if (std::count(key.begin(), key.end(), '*') != 1 || key.find('#') != std::string::npos) return false;
  return Helper::parseIP(key.substr(0, key.size() - 1) + "0") == "IPv4";
}

}  // namespace dedar

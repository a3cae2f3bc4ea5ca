/*
 * Turns a JSON object of targets into a map from target key to connection parameters, refusing the
 * whole input at the first fault found. The path runs one way: the reader limits the size and
 * gathers the text, and the parser converts each entry's parameters before it checks the protocol
 * names, the key and the IPAPI key. A refused entry is named in the message, with text quoted from
 * the file stripped of control characters and shortened.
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

namespace {

// A key or name from the file, as a message may quote it: no control characters, and
// not at any length.
std::string shownKey(const std::string& text) {
  constexpr size_t kLongest = 80;
  std::string shown = Helper::removeControlChars(text);
  if (shown.size() > kLongest) shown = shown.substr(0, kLongest) + "...";
  return shown;
}

// "line 3, column 14: syntax error while parsing ..." from the parser's message.
std::string parseErrorPlace(const Json::parse_error& error) {
  std::string message = error.what();
  const auto at = message.find(" at line ");
  if (at != std::string::npos) message = message.substr(at + 4);
  else if (const auto end = message.find("] "); end != std::string::npos) message = message.substr(end + 2);
  constexpr size_t kLongest = 300;
  message = Helper::removeControlChars(message);
  if (message.size() > kLongest) message = message.substr(0, kLongest) + "...";
  return message;
}

}  // namespace

std::optional<std::string> targetKeyProblem(const std::string& key) {
  if (isSubnetTarget(key)) return std::nullopt;
  const auto hash = key.find('#');
  const std::string ip = key.substr(0, hash);
  // A refused address made only of digits and dots is taken for a mistyped IPv4 address; an empty
  // one gets that message too.
  if (!Helper::parseIP(ip))
    return std::string(ip.find_first_not_of("0123456789.") == std::string::npos
                           ? "not a valid IPv4 address (four numbers from 0 to 255, as in 10.1.2.3)"
                           : "not an IP address; give the interface's address (host names are not looked up), a "
                             "unit as IP#unit or a subnet as 10.1.2.*");
  if (hash == std::string::npos) return std::nullopt;
  const std::string unit = key.substr(hash + 1);
  const bool digits = !unit.empty() && unit.size() <= 5 && unit.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || std::stol(unit) > 65535) return std::string("the unit after \"#\" must be a unit address from 0 to 65535");
  return std::nullopt;
}

TargetMap parseTargets(const std::string& text) {
  Json json;
  try {
    json = Json::parse(text);
  } catch (const Json::parse_error& error) {
    throw std::invalid_argument("the targets file is not valid JSON: " + parseErrorPlace(error));
  } catch (const Json::exception&) {
    throw std::invalid_argument("the targets file is not valid JSON");
  }
  if (!json.is_object()) throw std::invalid_argument("the targets file must hold a JSON object of targets");
  TargetMap targets;
  for (const auto& [key, value] : json.items()) {
    ConnectionParams params;
    try {
      params = ConnectionParams::fromJson(value);
    } catch (const std::invalid_argument& error) {
      throw std::invalid_argument("target " + shownKey(key) + ": " + error.what());
    }
    // The parameters keep only names they know: an unknown one is refused here, from the file.
    if (auto names = value.find("dontUse"); names != value.end() && names->is_array()) {
      for (const auto& name : *names) {
        if (!parseProtocol(name.get<std::string>()))
          throw std::invalid_argument("target " + shownKey(key) + ": unknown protocol \"" +
                                      shownKey(name.get<std::string>()) + "\" in dontUse");
      }
    }
    // Tested before the general key check, so that "10.1.*.*" gets the message about the wildcard
    // rather than the one about a missing IP address.
    if (key.find('*') != std::string::npos && !isSubnetTarget(key))
      throw std::invalid_argument("target " + shownKey(key) +
                                  ": \"*\" may stand only for the last part of an IPv4 address, as in 10.1.2.*");
    if (auto problem = targetKeyProblem(key)) throw std::invalid_argument("target " + shownKey(key) + ": " + *problem);
    // The key's length matters only while IPAPI is in use; a target that lists it in dontUse may
    // leave the key out.
    if (params.uses(Protocol::IPAPI) && params.ipapi_key.size() != 16)
      throw std::invalid_argument("target " + shownKey(key) +
                                  ": \"ipapi_key\" must be 16 characters (or list IPAPI in dontUse)");
    targets[key] = std::move(params);
  }
  return targets;
}

TargetMap readTargetsFile(const std::string& path) {
  const auto tooBig = [&] {
    return std::invalid_argument(path + " is larger than " + std::to_string(MAX_TARGETS_FILE_BYTES / (1024 * 1024)) +
                                 " MiB, too big for a targets file");
  };
  // With an error code these queries report failure without throwing, so a path that does not
  // exist gets as far as the open check below.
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
  // The last read usually comes up short and sets the fail state, so gcount decides whether its
  // bytes count: 70000 bytes arrive as 65536, then 4464, then 0 ends the loop.
  while (in.read(chunk.data(), chunk.size()) || in.gcount() > 0) {
    text.append(chunk.data(), std::size_t(in.gcount()));
    // Checked after each chunk, so an endless stream is dropped at most one chunk past the limit.
    if (text.size() > MAX_TARGETS_FILE_BYTES) throw tooBig();
  }
  // The normal end of input sets only the eof and fail bits; bad means a real read error, and the
  // partial text must not be parsed.
  if (in.bad()) throw std::invalid_argument("cannot read " + path);
  return parseTargets(text);
}

bool isSubnetTarget(const std::string& key) {
  // The length test comes first because size() - 2 would wrap around on a shorter key.
  if (key.size() < 2 || key.compare(key.size() - 2, 2, ".*") != 0) return false;
  if (std::count(key.begin(), key.end(), '*') != 1 || key.find('#') != std::string::npos) return false;
  return Helper::parseIP(key.substr(0, key.size() - 1) + "0") == "IPv4";
}

}  // namespace dedar

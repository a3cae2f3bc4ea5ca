#pragma once
// JSON everywhere in the library keeps insertion order: it is part of every file format.
#include <nlohmann/json.hpp>

#include "dedar/OrderedMap.h"

namespace dedar {

using Json = nlohmann::ordered_json;

// Python-style compact form: ", " between members and ": " after keys, \u escapes.
std::string dumpCompact(const Json& value);

// Pretty form: 4-space indentation, \u escapes, no trailing newline.
// Both replace invalid UTF-8 rather than fail: text from devices is not trusted.
std::string dumpPretty(const Json& value);

// Entries of x in x's order with y's values where y has the key, then y's new entries.
Json dictMerge(const Json& x, const Json& y);

// A failure's text for a log. A parser's message can quote the bytes it read (a
// password, say), so JSON parse errors are given by position only.
std::string describeFailure(const std::exception& failure);

}  // namespace dedar

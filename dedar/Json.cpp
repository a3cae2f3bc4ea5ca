#include "dedar/Json.h"

namespace dedar {

namespace {

// An object holding a list comes out as {"a": [1, 2]}, and empty containers as {} and [].
void writeCompact(const Json& value, std::string& out) {
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out += ", ";
      first = false;
      // Wrapping the key in a Json value gets it quoted and escaped exactly like a string value.
      out += Json(key).dump(-1, ' ', true, Json::error_handler_t::replace);
      out += ": ";
      writeCompact(member, out);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ", ";
      first = false;
      writeCompact(element, out);
    }
    out += ']';
  } else {
    out += value.dump(-1, ' ', true, Json::error_handler_t::replace);
  }
}

}  // namespace

std::string dumpCompact(const Json& value) {
  std::string out;
  writeCompact(value, out);
  return out;
}

std::string dumpPretty(const Json& value) { return value.dump(4, ' ', true, Json::error_handler_t::replace); }

Json dictMerge(const Json& x, const Json& y) {
  Json merged = x.is_object() ? x : Json::object();
  if (!y.is_object()) return merged;
  for (const auto& [key, value] : y.items()) merged[key] = value;
  return merged;
}

std::string describeFailure(const std::exception& failure) {
  if (const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&failure))
    return "JSON syntax error at byte " + std::to_string(parse->byte);
  return failure.what();
}

}  // namespace dedar

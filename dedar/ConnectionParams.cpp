/*
 * Turns the connection parameters of an interface into a record and back to JSON. Reading checks
 * the type of each known field and throws on the first wrong one, while a missing or null field
 * keeps the record's default. Writing leaves out two optional fields when they are unset. A new
 * field has to be added to reading, writing and the comparison alike.
 */
#include "dedar/ConnectionParams.h"

#include <algorithm>
#include <stdexcept>

namespace dedar {

namespace {

// The message names the key but not the value, so a mistyped password does not end up in an error
// text.
std::string textField(const Json& json, const char* key) {
  auto found = json.find(key);
  if (found == json.end() || found->is_null()) return {};
  if (!found->is_string()) throw std::invalid_argument(std::string("\"") + key + "\" must be a text");
  return found->get<std::string>();
}

}  // namespace

bool ConnectionParams::uses(Protocol protocol) const {
  return std::find(dontUse.begin(), dontUse.end(), protocol) == dontUse.end();
}

// The excluded protocols are compared in order, so the same two in reverse order make the records
// unequal.
bool ConnectionParams::operator==(const ConnectionParams& o) const {
  return ipapi_key == o.ipapi_key && webapi_user == o.webapi_user && webapi_pass == o.webapi_pass &&
         webapi_port == o.webapi_port && webapi_auth == o.webapi_auth && dontUse == o.dontUse &&
         allow_plain_http_secrets == o.allow_plain_http_secrets;
}

ConnectionParams ConnectionParams::fromJson(const Json& json) {
  if (!json.is_object()) throw std::invalid_argument("connection parameters must be an object");
  ConnectionParams params;
  params.ipapi_key = textField(json, "ipapi_key");
  params.webapi_user = textField(json, "webapi_user");
  params.webapi_pass = textField(json, "webapi_pass");
  if (auto port = json.find("webapi_port"); port != json.end() && !port->is_null()) {
    // Only JSON integers pass: 80.0 and "80" are refused. The range is checked at 64 bits, before
    // the value is narrowed to int.
    if (!port->is_number_integer() || port->get<int64_t>() < 1 || port->get<int64_t>() > 65535)
      throw std::invalid_argument("\"webapi_port\" must be a whole number from 1 to 65535");
    params.webapi_port = port->get<int>();
  }
  if (auto auth = json.find("webapi_auth"); auth != json.end() && !auth->is_null()) {
    // An empty text still sets the optional, which differs from a missing key.
    params.webapi_auth = textField(json, "webapi_auth");
  }
  if (auto dontUse = json.find("dontUse"); dontUse != json.end() && !dontUse->is_null()) {
    if (!dontUse->is_array()) throw std::invalid_argument("\"dontUse\" must be a list of protocol names");
    for (const auto& name : *dontUse) {
      if (!name.is_string()) throw std::invalid_argument("\"dontUse\" must be a list of protocol names");
      if (auto protocol = parseProtocol(name.get<std::string>())) params.dontUse.push_back(*protocol);
    }
  }
  if (auto plain = json.find("allow_plain_http_secrets"); plain != json.end() && !plain->is_null()) {
    if (!plain->is_boolean()) throw std::invalid_argument("\"allow_plain_http_secrets\" must be true or false");
    params.allow_plain_http_secrets = plain->get<bool>();
  }
  return params;
}

Json ConnectionParams::toJson() const {
  Json json = Json::object();
  json["ipapi_key"] = ipapi_key;
  json["webapi_user"] = webapi_user;
  json["webapi_pass"] = webapi_pass;
  json["webapi_port"] = webapi_port;
  if (webapi_auth) json["webapi_auth"] = *webapi_auth;
  json["dontUse"] = protocolNames(dontUse);
  if (allow_plain_http_secrets) json["allow_plain_http_secrets"] = true;
  return json;
}

}  // namespace dedar

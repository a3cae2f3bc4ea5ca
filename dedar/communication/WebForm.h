#pragma once
// application/x-www-form-urlencoded bodies: the devices' replies and our requests.
#include <optional>
#include <string>
#include <string_view>

#include "dedar/Json.h"
#include "dedar/tkdm/Value.h"

namespace dedar {

using FormFields = OrderedMap<std::string>;
using FormData = OrderedMap<Value>;

// Keys without "=" or with empty values are kept with an empty value; a repeated key
// keeps its first place and its last value. '+' is a space; bad escapes stay as they
// are; invalid UTF-8 becomes U+FFFD.
FormFields parseFormBody(std::string_view body);
// The same, with the key `taken` left out of the fields and its last value given in
// *value (a reply's "result"): cheaper than erasing it from a map of hundreds.
FormFields parseFormBody(std::string_view body, std::string_view taken, std::optional<std::string>* value);

// Values in their text form (16, 16.0, text); spaces as '+'.
std::string formEncode(const FormData& data);

// Percent-encoding as forms use it: letters, digits and "_.-~" stay, space is '+'.
std::string quotePlus(std::string_view text);

}  // namespace dedar

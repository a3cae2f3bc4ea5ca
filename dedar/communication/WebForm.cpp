#include "dedar/communication/WebForm.h"

#include <algorithm>

#include "dedar/Utf8.h"

namespace dedar {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string unquotePlus(std::string_view text) {
  // Most fields are plain ASCII: nothing to decode and nothing to mend.
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return c != '+' && c != '%' && static_cast<unsigned char>(c) < 0x80;
  });
  if (plain) return std::string(text);
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t n = 0; n < text.size(); ++n) {
    if (text[n] == '+') {
      bytes += ' ';
    } else if (text[n] == '%' && n + 2 < text.size() && hexDigit(text[n + 1]) >= 0 && hexDigit(text[n + 2]) >= 0) {
      bytes += static_cast<char>(hexDigit(text[n + 1]) * 16 + hexDigit(text[n + 2]));
      n += 2;
    } else {
      bytes += text[n];
    }
  }
  return sanitizeUtf8(bytes);
}

}  // namespace

FormFields parseFormBody(std::string_view body) { return parseFormBody(body, {}, nullptr); }

FormFields parseFormBody(std::string_view body, std::string_view taken, std::optional<std::string>* value) {
  FormFields fields;
  // A group's reply has hundreds of fields: room for all of them at once.
  fields.reserve(static_cast<size_t>(std::count(body.begin(), body.end(), '&')) + 1);
  size_t begin = 0;
  while (begin <= body.size()) {
    size_t end = body.find('&', begin);
    if (end == std::string_view::npos) end = body.size();
    std::string_view pair = body.substr(begin, end - begin);
    if (!pair.empty()) {
      size_t equals = pair.find('=');
      std::string key = unquotePlus(pair.substr(0, equals));
      std::string text = equals == std::string_view::npos ? std::string() : unquotePlus(pair.substr(equals + 1));
      if (value && key == taken) {
        *value = std::move(text);
      } else {
        fields[key] = std::move(text);
      }
    }
    begin = end + 1;
  }
  return fields;
}

std::string quotePlus(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that bytes above 127 shift to a table index from 0 to 15.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
        c == '-' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string formEncode(const FormData& data) {
  std::string body;
  for (const auto& [key, value] : data) {
    if (!body.empty()) body += '&';
    body += quotePlus(key);
    body += '=';
    body += quotePlus(value.toText().value_or(""));
  }
  return body;
}

}  // namespace dedar

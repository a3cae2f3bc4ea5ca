/*
 * Converts register values between whole numbers, decimals, texts and JSON. The Value methods
 * branch on the stored kind and leave text to the two parsers and decimalToText, which use
 * from_chars and to_chars and so do not depend on the locale. A conversion that cannot be made
 * gives nullopt, and null and list values have no scalar form. JSON arrays map to lists
 * recursively.
 */
#include "dedar/tkdm/Value.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace dedar {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed(const std::string& text) {
  std::string_view view(text);
  while (!view.empty() && isBlank(view.front())) view.remove_prefix(1);
  while (!view.empty() && isBlank(view.back())) view.remove_suffix(1);
  return view;
}

}  // namespace

std::optional<int64_t> parseWholeText(const std::string& text) {
  std::string_view view = trimmed(text);
  bool negative = false;
  // The sign is taken off by hand because from_chars reads none into an unsigned number. That also
  // refuses a second sign, as in "+-5".
  if (!view.empty() && (view.front() == '+' || view.front() == '-')) {
    negative = view.front() == '-';
    view.remove_prefix(1);
  }
  if (view.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), magnitude);
  // Anything left over fails the whole text, so "12.5" and "12 3" give nullopt rather than 12.
  if (error != std::errc() || end != view.data() + view.size()) return std::nullopt;
  const auto limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The same bound holds for both signs, so neither the cast nor the negation can overflow.
  if (magnitude > limit) return std::nullopt;
  auto value = static_cast<int64_t>(magnitude);
  return negative ? -value : value;
}

std::optional<double> parseDecimalText(const std::string& text) {
  std::string_view view = trimmed(text);
  if (!view.empty() && view.front() == '+') view.remove_prefix(1);
  if (view.empty()) return std::nullopt;
  double value = 0;
  auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  // from_chars also reads "inf" and "nan", hence the test for a finite result.
  if (error != std::errc() || end != view.data() + view.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::string decimalToText(double value) {
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, error == std::errc() ? end : buffer);
  // 16 comes out as "16" and gets ".0"; "1e+16", "inf" and "nan" each contain one of these letters
  // and stay as they are.
  if (text.find_first_of(".eni") == std::string::npos) text += ".0";
  return text;
}

std::optional<int64_t> Value::toWhole() const {
  switch (kind()) {
    case Kind::Whole:
      return whole();
    case Kind::Decimal: {
      double truncated = std::trunc(decimal());
      // The limit lies just under 2^63 (about 9.22e18), beyond which the cast to int64_t is
      // undefined. The decimal -2.9 becomes -2, while the text "2.9" gives nullopt below.
      if (!std::isfinite(truncated) || std::fabs(truncated) >= 9.2e18) return std::nullopt;
      return static_cast<int64_t>(truncated);
    }
    case Kind::Text:
      return parseWholeText(text());
    default:
      return std::nullopt;
  }
}

std::optional<double> Value::toDecimal() const {
  switch (kind()) {
    case Kind::Whole:
      return static_cast<double>(whole());
    case Kind::Decimal:
      return decimal();
    case Kind::Text:
      return parseDecimalText(text());
    default:
      return std::nullopt;
  }
}

std::optional<std::string> Value::toText() const {
  switch (kind()) {
    case Kind::Whole:
      return std::to_string(whole());
    case Kind::Decimal:
      return decimalToText(decimal());
    case Kind::Text:
      return text();
    default:
      return std::nullopt;
  }
}

std::optional<Value> Value::fromJson(const Json& json) {
  switch (json.type()) {
    case Json::value_t::null:
      return Value();
    case Json::value_t::boolean:
      return Value(json.get<bool>() ? 1 : 0);
    case Json::value_t::number_integer:
      return Value(json.get<int64_t>());
    case Json::value_t::number_unsigned: {
      auto number = json.get<uint64_t>();
      // A larger number does not fit the signed type that holds whole values.
      if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return Value(static_cast<int64_t>(number));
    }
    case Json::value_t::number_float:
      return Value(json.get<double>());
    case Json::value_t::string:
      return Value(json.get<std::string>());
    case Json::value_t::array: {
      List items;
      items.reserve(json.size());
      for (const auto& element : json) {
        auto item = fromJson(element);
        // One bad element refuses the whole array; skipping it would shift the later channels.
        if (!item) return std::nullopt;
        items.push_back(std::move(*item));
      }
      return Value(std::move(items));
    }
    default:
      return std::nullopt;
  }
}

Json Value::toJson() const {
  switch (kind()) {
    case Kind::Whole:
      return whole();
    case Kind::Decimal:
      return decimal();
    case Kind::Text:
      return text();
    case Kind::List: {
      // Made an array explicitly, so that an empty list gives [] and not null.
      Json array = Json::array();
      for (const auto& item : list()) array.push_back(item.toJson());
      return array;
    }
    default:
      return nullptr;
  }
}

}  // namespace dedar

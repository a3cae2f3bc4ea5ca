#pragma once
// One register value: absent, a whole number, a decimal number, a text, or a list of
// values (one per channel, channel 1 first). Whole and decimal numbers stay distinct:
// the write check is strict about kinds.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dedar/Json.h"

namespace dedar {

class Value {
 public:
  using List = std::vector<Value>;
  enum class Kind { Null, Whole, Decimal, Text, List };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(int v) : data_(int64_t{v}) {}
  Value(unsigned v) : data_(int64_t{v}) {}
  Value(int64_t v) : data_(v) {}
  Value(uint64_t v) : data_(static_cast<int64_t>(v)) {}
  Value(double v) : data_(v) {}
  Value(std::string v) : data_(std::move(v)) {}
  Value(const char* v) : data_(std::string(v)) {}
  Value(List v) : data_(std::move(v)) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool isNull() const { return kind() == Kind::Null; }
  bool isWhole() const { return kind() == Kind::Whole; }
  bool isDecimal() const { return kind() == Kind::Decimal; }
  bool isText() const { return kind() == Kind::Text; }
  bool isList() const { return kind() == Kind::List; }

  // Unchecked access; call only after testing the kind.
  int64_t whole() const { return std::get<int64_t>(data_); }
  double decimal() const { return std::get<double>(data_); }
  const std::string& text() const { return std::get<std::string>(data_); }
  const List& list() const { return std::get<List>(data_); }
  List& list() { return std::get<List>(data_); }

  // The conversions of the register rules: whole numbers truncate decimals toward
  // zero and accept signed decimal text with blanks around it; decimals accept any
  // number or decimal text; texts take numbers in their shortest form (16, 16.0).
  std::optional<int64_t> toWhole() const;
  std::optional<double> toDecimal() const;
  std::optional<std::string> toText() const;

  // JSON booleans read as whole numbers 1 and 0; objects are not values.
  static std::optional<Value> fromJson(const Json& json);
  Json toJson() const;

  bool operator==(const Value& other) const { return data_ == other.data_; }
  bool operator!=(const Value& other) const { return !(*this == other); }

 private:
  std::variant<std::monostate, int64_t, double, std::string, List> data_;
};

// Shortest text that reads back as the same double, always with a fractional part or
// an exponent (16.0, 0.25, 1e+16).
std::string decimalToText(double value);

// A whole decimal number, optionally signed, with optional white space around it.
std::optional<int64_t> parseWholeText(const std::string& text);

// A finite decimal number with optional white space around it.
std::optional<double> parseDecimalText(const std::string& text);

}  // namespace dedar

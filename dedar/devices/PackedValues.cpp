#include "dedar/devices/PackedValues.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace dedar {

namespace {

// Layout: per entry the key (one length byte, then its bytes) and the value: a kind
// byte, then 8 bytes for a number, a 4-byte length and the bytes for a text, a 4-byte
// count and the values for a list. Native byte order: the bytes never leave the process.
enum Tag : uint8_t { kNull, kWhole, kDecimal, kText, kList };

// Writes into a buffer sized beforehand (packedSize): no growth, no per-byte append.
template <class T>
char* put(char* at, T number) {
  std::memcpy(at, &number, sizeof number);
  return at + sizeof number;
}

char* putValue(char* at, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null: *at++ = static_cast<char>(kNull); return at;
    case Value::Kind::Whole: *at++ = static_cast<char>(kWhole); return put(at, value.whole());
    case Value::Kind::Decimal: *at++ = static_cast<char>(kDecimal); return put(at, value.decimal());
    case Value::Kind::Text: {
      *at++ = static_cast<char>(kText);
      at = put(at, static_cast<uint32_t>(value.text().size()));
      std::memcpy(at, value.text().data(), value.text().size());
      return at + value.text().size();
    }
    case Value::Kind::List:
      *at++ = static_cast<char>(kList);
      at = put(at, static_cast<uint32_t>(value.list().size()));
      for (const auto& item : value.list()) at = putValue(at, item);
      return at;
  }
  return at;
}

size_t packedSize(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null: return 1;
    case Value::Kind::Whole:
    case Value::Kind::Decimal: return 9;
    case Value::Kind::Text: return 5 + value.text().size();
    case Value::Kind::List: {
      size_t size = 5;
      for (const auto& item : value.list()) size += packedSize(item);
      return size;
    }
  }
  return 1;
}

class Reader {
 public:
  explicit Reader(const std::string& packed) : data_(packed) {}
  bool done() const { return at_ >= data_.size(); }

  std::string key() {
    const size_t length = static_cast<uint8_t>(byte());
    need(length);
    std::string text = data_.substr(at_, length);
    at_ += length;
    return text;
  }
  // Compares the next key without making it.
  bool keyIs(const std::string& wanted) {
    const size_t length = static_cast<uint8_t>(byte());
    need(length);
    const bool same = length == wanted.size() && data_.compare(at_, length, wanted) == 0;
    at_ += length;
    return same;
  }

  Value value() {
    switch (byte()) {
      case kNull: return Value();
      case kWhole: return Value(get<int64_t>());
      case kDecimal: return Value(get<double>());
      case kText: {
        const size_t length = get<uint32_t>();
        need(length);
        std::string text = data_.substr(at_, length);
        at_ += length;
        return Value(std::move(text));
      }
      case kList: {
        const size_t count = get<uint32_t>();
        Value::List list;
        list.reserve(count);
        for (size_t n = 0; n < count; ++n) list.push_back(value());
        return Value(std::move(list));
      }
      default: throw std::logic_error("corrupt packed values");
    }
  }

  void skipValue() {
    switch (byte()) {
      case kNull: return;
      case kWhole:
      case kDecimal: need(8); at_ += 8; return;
      case kText: {
        const size_t length = get<uint32_t>();
        need(length);
        at_ += length;
        return;
      }
      case kList: {
        const size_t count = get<uint32_t>();
        for (size_t n = 0; n < count; ++n) skipValue();
        return;
      }
      default: throw std::logic_error("corrupt packed values");
    }
  }

 private:
  void need(size_t count) const {
    if (data_.size() - at_ < count) throw std::logic_error("corrupt packed values");
  }
  char byte() {
    need(1);
    return data_[at_++];
  }
  template <class T>
  T get() {
    need(sizeof(T));
    T number;
    std::memcpy(&number, data_.data() + at_, sizeof number);
    at_ += sizeof number;
    return number;
  }

  const std::string& data_;
  size_t at_ = 0;
};

}  // namespace

std::string packValues(const RegisterValues& values) {
  // Keys are mnemonics and a few fixed names; a longer one is cut rather than corrupt the bytes.
  auto keyLength = [](const std::string& key) { return std::min<size_t>(key.size(), 255); };
  size_t size = 0;
  for (const auto& [key, value] : values) size += 1 + keyLength(key) + packedSize(value);
  std::string out(size, '\0');  // exactly: no slack kept per cached group
  char* at = out.data();
  for (const auto& [key, value] : values) {
    const size_t length = keyLength(key);
    *at++ = static_cast<char>(length);
    std::memcpy(at, key.data(), length);
    at = putValue(at + length, value);
  }
  return out;
}

RegisterValues unpackValues(const std::string& packed) {
  RegisterValues values;
  Reader reader(packed);
  while (!reader.done()) {
    std::string key = reader.key();
    values[key] = reader.value();
  }
  return values;
}

std::optional<Value> unpackValue(const std::string& packed, const std::string& mnemonic) {
  Reader reader(packed);
  while (!reader.done()) {
    if (reader.keyIs(mnemonic)) return reader.value();
    reader.skipValue();
  }
  return std::nullopt;
}

}  // namespace dedar

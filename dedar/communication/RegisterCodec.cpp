#include "dedar/communication/RegisterCodec.h"

#include <arpa/inet.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>

#include "dedar/Helper.h"
#include "dedar/Utf8.h"
#include "dedar/tkdm/RegisterHelper.h"

namespace dedar {

namespace {

// The bytes 34 12 (hex) give 0x1234. The cast to uint8_t stops bytes of 0x80 and above from being
// sign-extended; bytes after the eighth are ignored.
uint64_t littleEndian(std::string_view bytes) {
  uint64_t value = 0;
  for (size_t n = 0; n < bytes.size() && n < 8; ++n) value |= uint64_t{static_cast<uint8_t>(bytes[n])} << (8 * n);
  return value;
}

// Higher bytes that do not fit in size are dropped, so callers check the range first. 300 in two
// bytes becomes 2C 01 (hex).
std::string littleEndianBytes(uint64_t value, size_t size) {
  std::string bytes(size, '\0');
  for (size_t n = 0; n < size; ++n) bytes[n] = static_cast<char>((value >> (8 * n)) & 0xFF);
  return bytes;
}

// Needs six groups of one or two hex digits. Unlike integers, the bytes keep the order of the
// text.
std::optional<std::string> serializeMac(const Value& value) {
  if (!value.isText()) return std::nullopt;
  std::string bytes;
  const std::string& text = value.text();
  size_t begin = 0;
  // The comparison includes the end so that a trailing colon yields an empty last part and is
  // refused. After a proper last part, begin is one past the size and the loop stops.
  while (begin <= text.size()) {
    size_t end = text.find(':', begin);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(begin, end - begin);
    if (part.empty() || part.size() > 2 || part.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return std::nullopt;
    bytes += static_cast<char>(std::stoi(part, nullptr, 16));
    begin = end + 1;
  }
  if (bytes.size() != 6) return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<std::string> serializeChannel(const Register& reg, const Value& value, ByteDirection direction) {
  switch (reg.Type) {
    case RegisterType::INT: {
      if (reg.RegisterLength == 6) return serializeMac(value);
      // Three-byte integers are refused only when encoding towards the device; the other direction
      // accepts them.
      if (reg.RegisterLength == 3 && direction == ByteDirection::ToDevice) return std::nullopt;
      if (reg.RegisterLength < 1 || reg.RegisterLength > 4) return std::nullopt;
      if (!value.isWhole() || value.whole() < 0 ||
          static_cast<uint64_t>(value.whole()) > intSizeToMax(reg.RegisterLength))
        return std::nullopt;
      return littleEndianBytes(static_cast<uint64_t>(value.whole()), reg.RegisterLength);
    }
    case RegisterType::ASCII: {
      // The limit counts bytes, not characters, and longer text is refused, not cut. Text that
      // fills the register exactly gets no zero byte.
      if (!value.isText() || value.text().size() > reg.RegisterLength) return std::nullopt;
      std::string bytes = value.text();
      bytes.resize(reg.RegisterLength, '\0');
      return bytes;
    }
    case RegisterType::FD: {
      if (!value.isWhole() && !value.isDecimal()) return std::nullopt;
      double v = *value.toDecimal();
      // Two scales share 16 bits: hundredths up to 327.67, above that tenths offset by 32767. 21.5
      // becomes 2150, and 400 becomes 4000 + 32767 = 36767.
      double raw = v <= 327.67 ? std::floor(v * 100 + 0.5) : std::floor(v * 10 + 32767 + 0.5);
      // Written as a negated range so that NaN, for which every comparison is false, is refused as
      // well.
      if (!(raw >= 0 && raw <= 65535)) return std::nullopt;
      return littleEndianBytes(static_cast<uint64_t>(raw), 2);
    }
    case RegisterType::IPV4: {
      in_addr address{};
      if (!value.isText() || inet_pton(AF_INET, value.text().c_str(), &address) != 1) return std::nullopt;
      auto* octets = reinterpret_cast<const unsigned char*>(&address.s_addr);
      return std::string{static_cast<char>(octets[3]), static_cast<char>(octets[2]), static_cast<char>(octets[1]),
                         static_cast<char>(octets[0])};
    }
    default:
      return std::nullopt;
  }
}

Value deserializeChannel(const Register& reg, std::string_view bytes) {
  switch (reg.Type) {
    case RegisterType::INT: {
      if (reg.RegisterLength == 6) {
        if (bytes.size() != 6) return {};
        std::string text;
        static const char* hex = "0123456789abcdef";
        for (unsigned char c : bytes) {
          if (!text.empty()) text += ':';
          text += hex[c >> 4];
          text += hex[c & 15];
        }
        return text;
      }
      // A number cut short by the reply is no number.
      if (reg.RegisterLength > 4 || bytes.empty() || bytes.size() < reg.RegisterLength) return {};
      return Value(static_cast<int64_t>(littleEndian(bytes)));
    }
    case RegisterType::ASCII: {
      std::string_view text = bytes;
      while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
      if (!isValidUtf8(text)) {
        spdlog::debug("IPAPIProtocol STR decode error: {}", "invalid UTF-8");
        return {};
      }
      return Helper::removeControlChars(std::string(text));
    }
    case RegisterType::FD: {
      if (bytes.size() < 2) return {};
      auto raw = static_cast<double>(littleEndian(bytes.substr(0, 2)));
      return raw > 32767 ? (raw - 32767) / 10 : raw / 100;
    }
    case RegisterType::IPV4: {
      if (bytes.size() != 4) return {};
      auto octet = [&](size_t n) { return std::to_string(static_cast<uint8_t>(bytes[n])); };
      return octet(3) + "." + octet(2) + "." + octet(1) + "." + octet(0);
    }
    default:
      return {};
  }
}

std::vector<Value> deserializeChannels(const Register& reg, std::string_view bytes) {
  std::vector<Value> values;
  const size_t step = reg.RegisterLength == 0 ? bytes.size() : reg.RegisterLength;
  if (step > 0) values.reserve((bytes.size() + step - 1) / step);
  for (size_t offset = 0; offset < bytes.size() && step > 0; offset += step)
    values.push_back(deserializeChannel(reg, bytes.substr(offset, step)));
  return values;
}

// Returns one byte string per layer, or nullopt if a single channel does not fit, so no partly
// encoded register gets out. Several channels need a list of exactly channelCount() values.
std::optional<std::vector<std::string>> composeRegister(const Register& reg, const Value& value,
                                                        ByteDirection direction) {
  std::vector<std::string> layers(reg.Extension ? 2 : 1);
  if (reg.Repeats == 1 && !value.isList()) {
    auto bytes = serializeChannel(reg, value, direction);
    if (!bytes) return std::nullopt;
    layers[0] = std::move(*bytes);
    return layers;
  }
  if (!value.isList() || value.list().size() != reg.channelCount()) return std::nullopt;
  for (size_t channel = 0; channel < value.list().size(); ++channel) {
    auto bytes = serializeChannel(reg, value.list()[channel], direction);
    if (!bytes) return std::nullopt;
    // With 4 repeats, channels 0 to 3 go to layer 0 and channels 4 to 7 to layer 1.
    layers[channel / reg.Repeats] += *bytes;
  }
  return layers;
}

// A single channel is returned bare, not as a list of one; no channels at all give an empty list.
Value collapseChannels(std::vector<Value> values) {
  if (values.size() == 1) return std::move(values.front());
  return Value(std::move(values));
}

namespace {

std::string_view memberBytes(const Register& reg, uint32_t blockStart, std::string_view layer) {
  if (reg.RegisterStart < blockStart) return {};
  const size_t offset = reg.RegisterStart - blockStart;
  return offset < layer.size() ? layer.substr(offset, size_t{reg.RegisterLength} * reg.Repeats) : std::string_view();
}

}  // namespace

Value decodeMember(const Register& reg, const GroupBlock& block) {
  std::vector<Value> values = deserializeChannels(reg, memberBytes(reg, block.start, block.layer0));
  Value value = reg.Repeats == 1 ? (values.empty() ? Value() : std::move(values.front())) : Value(std::move(values));
  if (!block.layer1 || !reg.Extension) return value;
  Value::List list = value.isList() ? std::move(value.list()) : Value::List{std::move(value)};
  for (auto& channel : deserializeChannels(reg, memberBytes(reg, block.start, *block.layer1)))
    list.push_back(std::move(channel));
  return Value(std::move(list));
}

const Register* groupMember(const std::string& group, const std::string& mnemonic) {
  const Register* reg = registerLookup(mnemonic);
  if (reg && reg->Group == group) return reg;
  // A mnemonic the catalogue holds twice: the group's own entry (the later one, as in decodeGroup).
  const auto& members = groupMembers(group);
  auto found =
      std::find_if(members.rbegin(), members.rend(), [&](const Register* m) { return m->Mnemonic == mnemonic; });
  return found == members.rend() ? nullptr : *found;
}

RegisterValues decodeGroup(const std::string& group, const GroupBlock& block) {
  RegisterValues values;
  const auto& members = groupMembers(group);
  values.reserve(members.size());
  for (const Register* reg : members) values[reg->Mnemonic] = decodeMember(*reg, block);
  return values;
}

}  // namespace dedar

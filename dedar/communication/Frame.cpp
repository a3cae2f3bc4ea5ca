#include "dedar/communication/Frame.h"

#include <atomic>

#include "dedar/tkdm/Value.h"

namespace dedar {

namespace tkbus {
using K = FieldKind;
// These two lists surround every layout, so the layouts below name just the fields in between.
const FieldList FieldsBefore = {K::STARTBYTE, K::COMMAND};
const FieldList FieldsAfter = {K::CRC, K::ENDBYTE};
const FieldList ReadRegisterFields = {K::UNITADDRESS, K::TRANSACTIONID, K::REGISTERSTART, K::REGISTERLENGTH};
// REGISTERLENGTH has to come before DATA, because the decoder takes the byte count of DATA from
// the length it has already read.
const FieldList ReadRegisterAckFields = {K::UNITADDRESS, K::TRANSACTIONID, K::REGISTERSTART, K::REGISTERLENGTH,
                                         K::DATA};
const FieldList ReadRegisterNakFields = {K::UNITADDRESS, K::TRANSACTIONID, K::RESERVED};
// This copies a list at start-up, so the source must be defined above it; the other lists made
// from a list follow the same rule.
const FieldList WriteRegisterFields = ReadRegisterAckFields;
const FieldList WriteRegisterAckFields = {K::UNITADDRESS, K::TRANSACTIONID};
const FieldList WriteRegisterNakFields = ReadRegisterNakFields;
const FieldList SetAddressFields = {K::HARDWAREID, K::UNITADDRESS};
const FieldList SetAddressAckFields = SetAddressFields;
const FieldList SetAddressNakFields = {K::HARDWAREID, K::UNITADDRESS, K::RESERVED};
const FieldList DisplaysOnFields = {}, DisplaysOffFields = {}, ScanFields = {}, StatusFields = {};
const FieldList ScanAckFields = {K::UNITADDRESS, K::HARDWAREID};
const FieldList StatusAckFields = {K::UNITADDRESS, K::STATUS};
const FieldList BroadcastWriteRegisterFields = {K::REGISTERSTART, K::REGISTERLENGTH, K::DATA};

bool isNak(uint8_t startByte) { return startByte == NAK[0] || startByte == NAK[1]; }
}  // namespace tkbus

namespace {

std::atomic<uint32_t> transactionCounter{1};

// Byte sizes indexed by the numeric value of FieldKind, so the order here must follow the enum.
// DATA does not use its entry, since its length varies.
constexpr std::array<size_t, kFieldKindCount> kFieldSizes = {1, 1, 6, 6, 2, 2, 2, 2, 1, 0, 2, 1};

// Printable ASCII stays readable, quote and backslash get a backslash, and other bytes become two
// hex digits: the bytes 41 00 give b'A\x00'.
std::string escapedBytes(const std::string& bytes) {
  static const char* hex = "0123456789abcdef";
  std::string text = "b'";
  for (unsigned char c : bytes) {
    if (c == '\\' || c == '\'') {
      text += '\\';
      text += static_cast<char>(c);
    } else if (c >= 32 && c < 127) {
      text += static_cast<char>(c);
    } else {
      text += "\\x";
      text += hex[c >> 4];
      text += hex[c & 15];
    }
  }
  return text + "'";
}

void appendLittleEndian(std::string& out, uint32_t value, size_t size) {
  for (size_t n = 0; n < size; ++n) out += static_cast<char>((value >> (8 * n)) & 0xFF);
}

uint32_t readLittleEndian(std::string_view bytes, size_t offset, size_t size) {
  uint32_t value = 0;
  // The cast to uint8_t stops a byte of 0x80 or more from being sign-extended over the higher
  // bits. The bytes 34 12 give 0x1234. Bounds are the caller's duty.
  for (size_t n = 0; n < size; ++n) value |= uint32_t{static_cast<uint8_t>(bytes[offset + n])} << (8 * n);
  return value;
}

// Accepts both forms a hardware id can take in a field: the three numbers, or the text that
// UnpackFields stores.
HardwareId hardwareIdOf(const FieldValue& value) {
  if (auto* id = std::get_if<HardwareId>(&value)) return *id;
  if (auto* text = std::get_if<std::string>(&value)) return parseHardwareId(*text);
  throw FrameError("hardware id must be a text or three numbers");
}

void appendField(std::string& out, FieldKind kind, const FieldValue& value) {
  if (std::holds_alternative<std::monostate>(value)) return;  // absent fields pack no bytes
  switch (kind) {
    case FieldKind::DATA: {
      auto* bytes = std::get_if<std::string>(&value);
      if (!bytes) throw FrameError("DATA must be bytes");
      out += *bytes;
      return;
    }
    case FieldKind::HARDWAREID:
      for (uint16_t part : hardwareIdOf(value)) appendLittleEndian(out, part, 2);
      return;
    default: {
      auto* number = std::get_if<uint32_t>(&value);
      size_t size = kFieldSizes[static_cast<size_t>(kind)];
      // A one-byte field takes 255 and refuses 256, rather than dropping the high bits. The size
      // test comes first because shifting a 32-bit value by 32 or more is undefined.
      if (!number || (size < 4 && *number >> (8 * size) != 0)) throw FrameError("field value does not fit its size");
      appendLittleEndian(out, *number, size);
      if (kind == FieldKind::STATUS) out.append(5, '\0');
      return;
    }
  }
}

}  // namespace

std::string Field::toString() const {
  if (auto* number = std::get_if<uint32_t>(&value)) return std::to_string(*number);
  if (auto* id = std::get_if<HardwareId>(&value)) return hardwareIdText(*id);
  // DATA and a decoded hardware id are both held as strings; the field kind decides which one
  // needs escaping.
  if (auto* text = std::get_if<std::string>(&value)) return field_type == FieldKind::DATA ? escapedBytes(*text) : *text;
  return {};
}

// Each slot gets its size and kind from its index. The start and end byte defaults serve frames
// built for sending; UnpackFields overwrites both with what it received.
Frame::Frame() {
  for (size_t n = 0; n < kFieldKindCount; ++n) {
    fields_[n].size = kFieldSizes[n];
    fields_[n].field_type = static_cast<FieldKind>(n);
  }
  (*this)[FieldKind::STARTBYTE] = uint32_t{tkbus::STX};
  (*this)[FieldKind::ENDBYTE] = uint32_t{tkbus::ETX};
}

// Gives nullopt for an unset field and also for one that holds text or a hardware id.
std::optional<uint32_t> Frame::number(FieldKind kind) const {
  if (auto* value = std::get_if<uint32_t>(&(*this)[kind])) return *value;
  return std::nullopt;
}

const std::string* Frame::data() const { return std::get_if<std::string>(&(*this)[FieldKind::DATA]); }

bool Frame::isNak() const {
  auto start = number(FieldKind::STARTBYTE);
  return start && tkbus::isNak(static_cast<uint8_t>(*start));
}

std::string Frame::toString() const {
  using K = FieldKind;
  // The order here is that of the printed text, not of the wire. Unset fields still print their
  // token, followed by nothing.
  const std::pair<const char*, K> parts[] = {
      {"frame:", K::STARTBYTE},  {"CMD:", K::COMMAND},       {"HWID:", K::HARDWAREID},    {"RES:", K::RESERVED},
      {"STATUS:", K::STATUS},    {"UNITADDR:", K::UNITADDRESS}, {"TID:", K::TRANSACTIONID}, {"REGSTART:", K::REGISTERSTART},
      {"REGLNG:", K::REGISTERLENGTH}, {"DATA:", K::DATA},    {"CRC:", K::CRC},            {"END:", K::ENDBYTE}};
  std::string text;
  for (const auto& [token, kind] : parts) {
    if (!text.empty()) text += ' ';
    text += token;
    text += ' ';
    text += findField(kind).toString();
  }
  return text;
}

namespace {

// The CRC of each byte value alone: one lookup per byte instead of eight shifts.
std::array<uint16_t, 256> crcTable() {
  std::array<uint16_t, 256> table{};
  for (unsigned value = 0; value < 256; ++value) {
    auto crc = static_cast<uint16_t>(value << 8);
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : crc << 1;
    table[value] = crc;
  }
  return table;
}

}  // namespace

uint16_t calculateCrc(std::string_view bytes) {
  static const std::array<uint16_t, 256> table = crcTable();
  uint16_t crc = 0xFFFF;
  for (unsigned char byte : bytes) crc = static_cast<uint16_t>((crc << 8) ^ table[((crc >> 8) ^ byte) & 0xFF]);
  return crc;
}

std::string hardwareIdText(const HardwareId& id) {
  return std::to_string(id[0]) + "-" + std::to_string(id[1]) + "-" + std::to_string(id[2]);
}

HardwareId parseHardwareId(const std::string& text) {
  HardwareId id{};
  size_t begin = 0;
  for (size_t part = 0; part < 3; ++part) {
    // The first two parts end at the next '-', the last one at the end of the text, so "12-345-6"
    // gives 12, 345 and 6.
    size_t end = part < 2 ? text.find('-', begin) : text.size();
    if (end == std::string::npos) throw FrameError("hardware id must be three numbers joined by '-': " + text);
    auto number = parseWholeText(text.substr(begin, end - begin));
    if (!number || *number < 0 || *number > 65535)
      throw FrameError("hardware id must be three numbers from 0 to 65535: " + text);
    id[part] = static_cast<uint16_t>(*number);
    begin = end + 1;
  }
  return id;
}

// fetch_add returns the value before the increment, so concurrent callers get different counts.
// Keeping the low 16 bits makes 65535 wrap to 0, which fits the two-byte field.
uint16_t nextTransactionId() { return static_cast<uint16_t>(transactionCounter.fetch_add(1) & 0xFFFF); }

void setTransactionCounter(uint16_t next) { transactionCounter = next; }

// Takes a new id on each call, so packing the same frame twice gives two different transactions.
// Use PackReply when the id already in the frame must be kept.
std::string MessageFramer::PackFrame(Frame& frame) {
  frame[FieldKind::TRANSACTIONID] = uint32_t{nextTransactionId()};
  return PackReply(frame);
}

std::string MessageFramer::PackReply(Frame& frame) {
  std::string bytes;
  bytes.reserve(16 + (frame.data() ? frame.data()->size() : 0));
  for (FieldKind kind : tkbus::FieldsBefore) appendField(bytes, kind, frame[kind]);
  for (FieldKind kind : frame.Fields) appendField(bytes, kind, frame[kind]);
  // The CRC covers start byte, command and layout fields, so it must be computed before it and the
  // end byte are appended. It is also stored in the caller's frame.
  uint16_t crc = calculateCrc(bytes);
  frame[FieldKind::CRC] = uint32_t{crc};
  appendLittleEndian(bytes, crc, 2);
  appendField(bytes, FieldKind::ENDBYTE, frame[FieldKind::ENDBYTE]);
  return bytes;
}

// Gives nullopt when the start byte is neither ACK nor a NAK, and throws when the start byte is
// known but the command has no layout for it. A NAK to a scan or status command therefore throws.
std::optional<tkbus::FieldList> MessageFramer::findFieldFormat(uint8_t startByte, uint8_t command) {
  using namespace tkbus;
  if (startByte == ACK) {
    if (command == CMD_READ[0] || command == CMD_READ[1]) return ReadRegisterAckFields;
    if (command == CMD_WRITE[0] || command == CMD_WRITE[1]) return WriteRegisterAckFields;
    if (command == CMD_SETADDRESS) return SetAddressAckFields;
    if (command == CMD_BRSCAN) return ScanAckFields;
    if (command == CMD_BRSTATUS) return StatusAckFields;
  } else if (isNak(startByte)) {
    if (command == CMD_READ[0] || command == CMD_READ[1]) return ReadRegisterNakFields;
    if (command == CMD_WRITE[0] || command == CMD_WRITE[1]) return WriteRegisterNakFields;
    if (command == CMD_SETADDRESS) return SetAddressNakFields;
  } else {
    return std::nullopt;
  }
  throw FrameError("no reply layout for start byte " + std::to_string(startByte) + " and command " +
                   std::to_string(command));
}

Frame MessageFramer::UnpackFrame(std::string_view message) {
  if (message.size() < 2) throw FrameError("frame too short");
  const auto startByte = static_cast<uint8_t>(message[0]);
  auto layout = findFieldFormat(startByte, static_cast<uint8_t>(message[1]));
  if (!layout) throw FrameError("unknown start byte " + std::to_string(startByte));
  return UnpackFields(message, *layout);
}

// Taking the layout as an argument lets a caller decode messages that findFieldFormat does not
// cover.
Frame MessageFramer::UnpackFields(std::string_view message, const tkbus::FieldList& layout) {
  if (message.size() < 2) throw FrameError("frame too short");
  Frame frame;
  frame[FieldKind::STARTBYTE] = uint32_t{static_cast<uint8_t>(message[0])};
  frame[FieldKind::COMMAND] = uint32_t{static_cast<uint8_t>(message[1])};

  size_t offset = 2;
  auto need = [&](size_t size) {
    // The subtraction cannot underflow: offset starts at 2 after the size check above, and moves
    // on only after need has passed for the same bytes.
    if (message.size() - offset < size) throw FrameError("frame ends before its fields");
  };
  auto decode = [&](FieldKind kind) {
    switch (kind) {
      case FieldKind::DATA: {
        // With REGISTERLENGTH 4 the next four bytes are taken; a layout without that field gives
        // empty DATA.
        size_t length = frame.number(FieldKind::REGISTERLENGTH).value_or(0);
        need(length);
        frame[kind] = std::string(message.substr(offset, length));
        offset += length;
        return;
      }
      case FieldKind::HARDWAREID: {
        need(6);
        HardwareId id{};
        for (size_t part = 0; part < 3; ++part)
          id[part] = static_cast<uint16_t>(readLittleEndian(message, offset + 2 * part, 2));
        // The id is kept as text, so the bytes 01 00 02 00 03 00 become "1-2-3"; hardwareIdOf
        // parses it back if the frame is packed again.
        frame[kind] = hardwareIdText(id);
        offset += 6;
        return;
      }
      default: {
        size_t size = kFieldSizes[static_cast<size_t>(kind)];
        need(size);
        // STATUS keeps its first byte only.
        frame[kind] = readLittleEndian(message, offset, kind == FieldKind::STATUS ? 1 : size);
        offset += size;
        return;
      }
    }
  };
  for (FieldKind kind : layout) decode(kind);
  for (FieldKind kind : tkbus::FieldsAfter) decode(kind);
  // Remembering the layout lets PackReply pack the decoded frame with the same fields in the same
  // order.
  frame.Fields = layout;
  return frame;
}

}  // namespace dedar

#pragma once
// TKBUS frames: start byte, command, a command-specific list of little-endian fields,
// CRC-16/CCITT-FALSE and end byte.
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dedar {

enum class FieldKind {
  STARTBYTE,
  COMMAND,
  HARDWAREID,
  STATUS,
  UNITADDRESS,
  TRANSACTIONID,
  REGISTERSTART,
  REGISTERLENGTH,
  RESERVED,
  DATA,
  CRC,
  ENDBYTE,
};
constexpr size_t kFieldKindCount = 12;

using HardwareId = std::array<uint16_t, 3>;

// A number, a hardware id (as "1-2-3" text or three numbers), or DATA bytes.
using FieldValue = std::variant<std::monostate, uint32_t, std::string, HardwareId>;

struct Field {
  size_t size = 0;  // 0 for DATA, whose size varies
  FieldValue value;
  FieldKind field_type = FieldKind::DATA;

  // The value as text: decimal numbers, the hardware id text, escaped data bytes.
  std::string toString() const;
};

// Raised for bytes that do not form a frame, and for values that cannot be packed.
class FrameError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace tkbus {
constexpr uint8_t STX = 2;
constexpr uint8_t ETX = 3;
constexpr uint8_t ACK = 6;
constexpr std::array<uint8_t, 2> NAK = {15, 21};
constexpr std::array<uint8_t, 2> CMD_READ = {1, 2};
constexpr std::array<uint8_t, 2> CMD_WRITE = {16, 17};
constexpr uint8_t CMD_SETADDRESS = 32;
constexpr uint8_t CMD_BRSCAN = 144;
constexpr uint8_t CMD_BRSTATUS = 145;
constexpr std::array<uint8_t, 2> CMD_BRWRITE = {160, 161};
constexpr uint8_t CMD_DISPLAYON = 128;
constexpr uint8_t CMD_DISPLAYOFF = 129;

bool isNak(uint8_t startByte);

using FieldList = std::vector<FieldKind>;
extern const FieldList FieldsBefore, FieldsAfter;
extern const FieldList ReadRegisterFields, ReadRegisterAckFields, ReadRegisterNakFields;
extern const FieldList WriteRegisterFields, WriteRegisterAckFields, WriteRegisterNakFields;
extern const FieldList SetAddressFields, SetAddressAckFields, SetAddressNakFields;
extern const FieldList DisplaysOnFields, DisplaysOffFields, ScanFields, StatusFields;
extern const FieldList ScanAckFields, StatusAckFields, BroadcastWriteRegisterFields;
}  // namespace tkbus

class Frame {
 public:
  Frame();

  FieldValue& operator[](FieldKind kind) { return fields_[static_cast<size_t>(kind)].value; }
  const FieldValue& operator[](FieldKind kind) const { return fields_[static_cast<size_t>(kind)].value; }
  Field& findField(FieldKind kind) { return fields_[static_cast<size_t>(kind)]; }
  const Field& findField(FieldKind kind) const { return fields_[static_cast<size_t>(kind)]; }

  // Typed reads: nullopt when the field is absent or holds another kind of value.
  std::optional<uint32_t> number(FieldKind kind) const;
  const std::string* data() const;

  bool isAck() const { return number(FieldKind::STARTBYTE) == tkbus::ACK; }
  bool isNak() const;

  // "frame: 2 CMD: 1 HWID:  RES: ..." for log lines.
  std::string toString() const;

  tkbus::FieldList Fields;

 private:
  std::array<Field, kFieldKindCount> fields_;
};

// CRC-16/CCITT-FALSE (poly 0x1021, init 0xFFFF, no reflection, no final xor).
uint16_t calculateCrc(std::string_view bytes);

// The "1-2-3" text of a hardware id, and back; parse throws FrameError.
std::string hardwareIdText(const HardwareId& id);
HardwareId parseHardwareId(const std::string& text);

class MessageFramer {
 public:
  // Takes the next transaction id, stores it and the CRC in the frame.
  static std::string PackFrame(Frame& frame);
  // Packs with the transaction id the frame already holds (a device's reply echoes
  // the request's); does not touch the counter.
  static std::string PackReply(Frame& frame);
  // Throws FrameError for bytes without a layout or too short for their fields.
  static Frame UnpackFrame(std::string_view message);
  // Decodes the fields of a known layout after the start and command bytes.
  static Frame UnpackFields(std::string_view message, const tkbus::FieldList& layout);
  // The reply layout; nullopt for a start byte that is neither ACK nor NAK; throws
  // FrameError for a command without a layout.
  static std::optional<tkbus::FieldList> findFieldFormat(uint8_t startByte, uint8_t command);
};

// The process-wide transaction counter: 1, 2, ..., 65535, 0, 1, ...
uint16_t nextTransactionId();
// Tests only: where the counter continues.
void setTransactionCounter(uint16_t next);

}  // namespace dedar

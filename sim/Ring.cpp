/*
 * Simulates a ring of units that share one set of register values, whether they are reached by
 * IPAPI frames, the web side or a test. A request frame is unpacked, logged and sent to the
 * addressed unit or, for a broadcast, to the units that are not rebooting. Reads go through
 * valueOf, which prefers a stored value and otherwise derives one. Register writes end in
 * applyWrite, where a few mnemonics also renumber the ring or reboot a unit, and a reboot installs
 * the firmware gathered by takeFirmware. Entry points that touch ring state take the non-recursive
 * mutex once, so the private helpers, apart from changeUnit, expect it to be held already.
 */
#include "sim/Ring.h"

#include <algorithm>

#include "dedar/communication/RegisterCodec.h"
#include "dedar/tkdm/RegisterHelper.h"

namespace sim {

using dedar::FieldKind;
using dedar::Frame;
using dedar::Register;
using dedar::Value;
namespace tkbus = dedar::tkbus;

namespace {

// Registers numbered 31000 to 32002 overlap; they answer only reads of exactly their range.
bool onDatabus(const Register& reg) { return reg.RegisterStart < 31000 || reg.RegisterStart >= 40000; }

// "ALL" must be the whole Write text, while "IPAPI" may stand anywhere in it, such as among
// several names.
bool writableOverIpapi(const Register& reg) {
  return reg.Write == "ALL" || reg.Write.find("IPAPI") != std::string::npos;
}

// Built once, on first use. It keeps pointers into the register table, so that table must stay in
// place for as long as the program runs.
const std::vector<const Register*>& registersByStart() {
  static const std::vector<const Register*> sorted = [] {
    std::vector<const Register*> registers;
    for (const auto& reg : dedar::Registers()) registers.push_back(&reg);
    // A stable sort keeps registers with the same start in table order, which settles which one
    // the exact-match searches find first.
    std::stable_sort(registers.begin(), registers.end(),
                     [](const Register* a, const Register* b) { return a->RegisterStart < b->RegisterStart; });
    return registers;
  }();
  return sorted;
}

Value channelDefault(const Register& reg) {
  switch (reg.Type) {
    case dedar::RegisterType::INT:
      // A six-byte INT holds a hardware address, so its default is text; other lengths start at 0.
      return reg.RegisterLength == 6 ? Value("00:1a:2b:3c:4d:5e") : Value(0);
    case dedar::RegisterType::FD:
      return Value(0.0);
    case dedar::RegisterType::IPV4:
      return Value("0.0.0.0");
    case dedar::RegisterType::IPV6:
      return Value("::");
    default:
      return Value("");
  }
}

// Single-channel registers hold a bare value, others a list with one item per channel.
Value listOf(const Register& reg, Value item) {
  if (reg.channelCount() == 1) return item;
  return Value(Value::List(reg.channelCount(), item));
}

// Echoes the command, unit address and transaction id so that the client can match the reply to
// its request. Callers set the remaining fields of the layout and may overwrite an echoed one, as
// the scan does with the unit address.
Frame replyTo(const Frame& request, uint8_t startByte, const tkbus::FieldList& fields) {
  Frame reply;
  reply.Fields = fields;
  reply[FieldKind::STARTBYTE] = uint32_t{startByte};
  reply[FieldKind::COMMAND] = request[FieldKind::COMMAND];
  reply[FieldKind::UNITADDRESS] = request[FieldKind::UNITADDRESS];
  reply[FieldKind::TRANSACTIONID] = request[FieldKind::TRANSACTIONID];
  return reply;
}

// A header carries the version at byte 0, the block count at byte 8 and the image size at byte 10.
// A block is a 2-byte number followed by 256 bytes of image, 258 in all.
constexpr uint32_t kHeaderStart = 10000;
constexpr size_t kHeaderLength = 14;
constexpr uint32_t kBlockStart = 10100;
constexpr size_t kBlockLength = 258;

// The bytes 34 12 (hex) give 0x1234. The caller must make sure that at + size lies within the
// string and that size is at most 4.
uint32_t littleEndian(const std::string& bytes, size_t at, size_t size) {
  uint32_t value = 0;
  // The cast to an unsigned byte keeps values from 0x80 up from being sign-extended into the
  // higher bits.
  for (size_t n = 0; n < size; ++n) value |= uint32_t{static_cast<uint8_t>(bytes[at + n])} << (8 * n);
  return value;
}

// Start and length must both match. A frame to the same start with another length is handled as an
// ordinary register write.
bool isFirmwareFrame(uint32_t start, size_t length) {
  return (start == kHeaderStart && length == kHeaderLength) || (start == kBlockStart && length == kBlockLength);
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  // Taking each byte as unsigned keeps both digit indexes within 0 to 15: 0xa5 becomes "a5".
  for (unsigned char byte : bytes) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 15]);
  }
  return text;
}

// Refused reads and refused writes both get this reply, in the read NAK layout.
std::string nak(const Frame& request) {
  Frame reply = replyTo(request, tkbus::NAK[1], tkbus::ReadRegisterNakFields);
  reply[FieldKind::RESERVED] = uint32_t{0};
  return dedar::MessageFramer::PackReply(reply);
}

}  // namespace

// setup_ is declared first and so is initialised first; the other initialisers read from it, not
// from the moved-from parameter. The boot time is set back by the configured uptime, so with 3600
// seconds uptimeSeconds starts at 3600.
Ring::Ring(InterfaceSpec setup)
    : setup_(std::move(setup)),
      bootedAt_(Clock::now() - std::chrono::seconds(setup_.uptime_seconds)),
      latencyMs_(setup_.latency_ms) {
  for (const auto& unitSpec : setup_.ring) {
    SimUnit unit;
    unit.address = unitSpec.address;
    unit.hwid = unitSpec.hwid;
    unit.values["idspdt"] = Value(unitSpec.idspdt);
    unit.values["idfwvs"] = Value(unitSpec.idfwvs);
    unit.values["ethmod"] = Value(unitSpec.ethmod);
    unit.latency = std::chrono::milliseconds(unitSpec.latency_ms);
    unit.ignoredWrites = unitSpec.ignore_writes;
    unit.silentSetAddress = unitSpec.silent_set_address;
    // Runs after the fixed values above, so a configured register with the same mnemonic replaces
    // them. An unknown mnemonic or a value that does not fit stops construction with an exception,
    // and what is stored is the formatted value, not the raw JSON.
    for (const auto& [mnemonic, json] : unitSpec.registers.items()) {
      const Register* reg = dedar::registerLookup(mnemonic);
      auto value = Value::fromJson(json);
      if (!reg || !value) throw std::invalid_argument("unknown register or bad value for " + mnemonic);
      auto formatted = dedar::formatData(*reg, *value);
      if (!formatted) throw std::invalid_argument("value does not fit register " + mnemonic);
      unit.values[mnemonic] = *formatted;
    }
    units_.push_back(std::move(unit));
  }
  // saveAccount changes this copy; setup_ keeps the accounts as configured.
  accounts_ = setup_.accounts;
  // The Portal is kept outside units_, so scans, broadcasts and lookups by hardware id pass it
  // over; unitAt reaches it by address 0.
  portal_.isPortal = true;
  portal_.values["idfwvs"] = Value(PORTAL_FIRMWARE);
  portal_.values["idspdt"] = Value(0);
}

// With duplicate addresses the first unit in ring order answers. A ring unit that itself has
// address 0 is found before the fallback below. units_ is filled only in the constructor, so the
// pointer stays good for the life of the ring.
SimUnit* Ring::unitAt(uint16_t address) {
  for (auto& unit : units_) {
    if (unit.address == address) return &unit;
  }
  // Address 0 reaches the unit on the network (or the Portal) itself.
  if (address == 0) return setup_.portal ? &portal_ : (units_.empty() ? nullptr : &units_.front());
  return nullptr;
}

SimUnit* Ring::unitWith(const dedar::HardwareId& hwid) {
  for (auto& unit : units_) {
    if (unit.hwid == hwid) return &unit;
  }
  return nullptr;
}

const SimUnit* Ring::unitWith(const dedar::HardwareId& hwid) const {
  // The non-const overload only searches, so casting const away here changes nothing and saves a
  // second loop.
  return const_cast<Ring*>(this)->unitWith(hwid);
}

// Worked out afresh for each read and never stored, so names and ring lists follow the current
// addresses: a unit at address 5 is called "PDU-5".
Value Ring::defaultValue(const SimUnit& unit, const Register& reg) const {
  const std::string& m = reg.Mnemonic;
  if (m == "idchip") return Value(Value::List{unit.hwid[0], unit.hwid[1], unit.hwid[2]});
  if (m == "idaddr") return Value(int64_t{unit.address});
  if (m == "idtkdm") return Value(2);
  // Joins the first and third parts of the hardware id in decimal: 12, 34, 56 gives "SN1256".
  if (m == "idsnbr") return Value("SN" + std::to_string(unit.hwid[0]) + std::to_string(unit.hwid[2]));
  if (m == "idpart") return Value(unit.isPortal ? "PORTAL" : "PDU");
  if (m == "stdvnm") return Value(unit.isPortal ? "Portal" : "PDU-" + std::to_string(unit.address));
  if (m == "honruf") return Value(int64_t(units_.size()));
  if (m == "hounad" || m == "hohid1" || m == "hohid2" || m == "hohid3") {
    // One entry per ring position. Entries past the last unit stay 0, and units past the
    // register's Repeats are left out.
    Value::List list(reg.Repeats, Value(0));
    for (size_t n = 0; n < units_.size() && n < list.size(); ++n) {
      if (m == "hounad") {
        list[n] = Value(int64_t{units_[n].address});
      } else {
        // The last digit of the mnemonic picks the part of the hardware id: "hohid2" gives '2' -
        // '1' = 1, the second part.
        list[n] = Value(int64_t{units_[n].hwid[m.back() - '1']});
      }
    }
    return Value(std::move(list));
  }
  return listOf(reg, channelDefault(reg));
}

Value Ring::valueOf(const SimUnit& unit, const Register& reg) const {
  auto found = unit.values.find(reg.Mnemonic);
  return found != unit.values.end() ? found->second : defaultValue(unit, reg);
}

// A range that matches one register exactly returns that register, even in the overlapping number
// range. Any other range is pieced together from the databus registers it touches, with zeros in
// the gaps. nullopt means that it touches none, and the caller answers with a NAK.
std::optional<std::string> Ring::readBytes(const SimUnit& unit, uint32_t start, uint32_t length, int layer) const {
  auto layerBytes = [&](const Register& reg) {
    auto layers = dedar::composeRegister(reg, valueOf(unit, reg), dedar::ByteDirection::FromDevice);
    const size_t size = reg.RegisterLength * reg.Repeats;
    // A value that cannot be composed, or that has no such layer, reads as zeros of the register's
    // full size, so offsets into it stay valid.
    if (!layers || static_cast<size_t>(layer) >= layers->size()) return std::string(size, '\0');
    return (*layers)[layer];
  };
  for (const Register* reg : registersByStart()) {
    if (reg->RegisterStart == start && reg->RegisterLength * reg->Repeats == length && (layer == 0 || reg->Extension))
      return layerBytes(*reg);
  }
  std::string bytes(length, '\0');
  bool covered = false;
  for (const Register* reg : registersByStart()) {
    const uint32_t regEnd = reg->RegisterStart + reg->RegisterLength * reg->Repeats;
    // Both ranges exclude their end, so a register that only touches the edge of the window does
    // not count.
    if (!onDatabus(*reg) || regEnd <= start || reg->RegisterStart >= start + length) continue;
    // Set before the layer check: a layer 1 read over registers without an extension returns zeros
    // instead of a NAK.
    covered = true;
    if (layer == 1 && !reg->Extension) continue;
    const std::string source = layerBytes(*reg);
    // Clips the register to the window. For a read of 10 bytes from 100 and a register covering 95
    // to 102, from is 100 and to is 103, so 3 bytes are copied from offset 5 of the register to
    // offset 0 of the reply.
    const uint32_t from = std::max(start, reg->RegisterStart);
    const uint32_t to = std::min(start + length, regEnd);
    bytes.replace(from - start, to - from, source, from - reg->RegisterStart, to - from);
  }
  if (!covered) return std::nullopt;
  return bytes;
}

// An ignored write returns without any sign of it, so callers still report success. The value is
// not checked here; that is up to the caller.
void Ring::applyWrite(SimUnit& unit, const Register& reg, Value value) {
  const std::string& m = reg.Mnemonic;
  if (unit.ignores(m)) return;
  if (m == "rsboot") {
    // Only the value 1 reboots. The command itself is never stored, whatever its value.
    if (value == Value(1)) {
      // Installs at once, not when the unit comes back. Protocol clients get no answer until
      // awayUntil, but value and firmwareUpload already show the result.
      installFirmware(unit);
      // Counting in microseconds keeps fractions of a second: 0.25 becomes 250000.
      unit.awayUntil = Clock::now() + std::chrono::microseconds(static_cast<int64_t>(setup_.reboot_seconds * 1e6));
      ++unit.reboots;
      // The interface's own unit forgets its sessions: its uptime starts again.
      if (!setup_.portal && !units_.empty() && &unit == &units_.front()) bootedAt_ = unit.awayUntil;
    }
    return;
  }
  if (m == "idaddr" && value.isWhole()) unit.address = static_cast<uint16_t>(value.whole());
  // Renumbers the whole ring in ring order from the written value: 10 on three units gives 10, 11
  // and 12.
  if (m == "hocmrn" && value.isWhole()) {
    auto next = static_cast<uint16_t>(value.whole());
    for (auto& each : units_) each.address = next++;
  }
  // Numbers only the units at address 0, starting above the highest address in use: 3, 0, 7, 0
  // becomes 3, 8, 7, 9.
  if (m == "hocmrz") {
    uint16_t next = 1;
    for (const auto& each : units_) next = std::max<uint16_t>(next, static_cast<uint16_t>(each.address + 1));
    for (auto& each : units_) {
      if (each.address == 0) each.address = next++;
    }
  }
  unit.values[m] = std::move(value);
}

// Each upload frame is logged in headers or blocks, but only the pending fields decide what a
// reboot installs. A dropped block still returns true, so the sender sees it acknowledged.
bool Ring::takeFirmware(SimUnit& unit, uint32_t start, const std::string& bytes) {
  if (!isFirmwareFrame(start, bytes.size())) return false;
  auto& upload = unit.firmware;
  if (start == kHeaderStart) {
    upload.headers.push_back(bytes);
    // A header of version 0 only prepares the ring; a real one starts a new upload.
    if (littleEndian(bytes, 0, 2) != 0) {
      upload.pendingHeader = bytes;
      // Blocks of an earlier upload must not help to complete the new one.
      upload.pendingBlocks.clear();
    }
    return true;
  }
  const auto number = static_cast<uint16_t>(littleEndian(bytes, 0, 2));
  upload.blocks.push_back(number);
  // An unset optional differs from every number, so without a fault no block is dropped. Blocks
  // that arrive before a real header are logged but not kept; a repeated number replaces the
  // earlier block.
  if (firmwareFaults_.dropBlock != number && unit.dropsBlock != number && !upload.pendingHeader.empty())
    upload.pendingBlocks[number] = bytes.substr(2);
  return true;
}

// Without a pending header this is a plain reboot. Otherwise blocks 0 to count - 1 must all be
// there, and are joined in number order whatever order they arrived in.
void Ring::installFirmware(SimUnit& unit) {
  auto& upload = unit.firmware;
  if (upload.pendingHeader.empty()) return;
  const uint32_t version = littleEndian(upload.pendingHeader, 0, 2);
  const uint32_t blocks = littleEndian(upload.pendingHeader, 8, 2);
  const uint32_t size = littleEndian(upload.pendingHeader, 10, 4);
  std::string image;
  // The size may not exceed what the blocks can hold, so the resize below only ever cuts. Three
  // blocks hold 768 bytes: a size of 700 passes and drops the last 68, while 800 counts as
  // incomplete.
  bool complete = blocks > 0 && size <= blocks * (kBlockLength - 2);
  for (uint32_t n = 0; complete && n < blocks; ++n) {
    auto block = upload.pendingBlocks.find(static_cast<uint16_t>(n));
    if (block == upload.pendingBlocks.end()) complete = false;
    else image += block->second;
  }
  // Cleared before the verdict, so a second reboot neither installs the same upload again nor
  // counts it as incomplete twice.
  upload.pendingHeader.clear();
  upload.pendingBlocks.clear();
  if (!complete) {
    ++upload.incomplete;  // the unit keeps the firmware it has
    return;
  }
  image.resize(size);
  upload.image = std::move(image);
  upload.installed = version;
  unit.values["idfwvs"] = Value(int64_t{version});
}

std::optional<FirmwareUpload> Ring::firmwareUpload(const std::string& hwid) const {
  Lock lock(mutex_);
  const SimUnit* unit = unitWith(dedar::parseHardwareId(hwid));
  if (!unit) return std::nullopt;
  // Returns a copy, which the caller can read without the lock.
  return unit->firmware;
}

void Ring::setFirmwareFaults(FirmwareFaults faults) {
  Lock lock(mutex_);
  firmwareFaults_ = faults;
  // Restarts the count, so the block limits apply to frames that arrive after this call.
  blockFrames_ = 0;
}

// A write must match the start and full length of one register; parts of a register and ranges
// over several are refused. The first match decides, so if it is not writable the search does not
// go on.
bool Ring::writeBytes(SimUnit& unit, uint32_t start, const std::string& bytes, int layer) {
  for (const Register* reg : registersByStart()) {
    if (reg->RegisterStart != start || reg->RegisterLength * reg->Repeats != bytes.size()) continue;
    if (!writableOverIpapi(*reg) || (layer == 1 && !reg->Extension)) return false;
    auto channels = dedar::deserializeChannels(*reg, bytes);
    // One null channel refuses the whole write before anything has changed.
    if (std::any_of(channels.begin(), channels.end(), [](const Value& v) { return v.isNull(); })) return false;
    if (!reg->Extension) {
      applyWrite(unit, *reg, dedar::collapseChannels(std::move(channels)));
      return true;
    }
    // The frame carries one layer only, so the current channels are loaded first and the other
    // layer is kept. With Repeats 3, layer 0 replaces the channels from index 0 and layer 1 those
    // from index 3.
    Value current = valueOf(unit, *reg);
    Value::List list = current.isList() ? current.list() : Value::List(reg->channelCount(), Value(0));
    list.resize(reg->channelCount());
    std::copy(channels.begin(), channels.end(), list.begin() + layer * reg->Repeats);
    applyWrite(unit, *reg, Value(std::move(list)));
    return true;
  }
  return false;
}

// The change runs with the mutex held, so it must not call a public member that locks, or it would
// deadlock.
bool Ring::changeUnit(const std::string& hwid, const std::function<void(SimUnit&)>& change) {
  Lock lock(mutex_);
  SimUnit* unit = unitWith(dedar::parseHardwareId(hwid));
  if (!unit) return false;
  change(*unit);
  return true;
}

bool Ring::setUnitIgnoresWrites(const std::string& hwid, std::vector<std::string> mnemonics) {
  // Replaces the earlier list; an empty one makes the unit obey all writes again.
  return changeUnit(hwid, [&](SimUnit& unit) { unit.ignoredWrites = std::move(mnemonics); });
}

bool Ring::setUnitDropsBlock(const std::string& hwid, uint16_t block) {
  // Stays in force across reboots and new uploads.
  return changeUnit(hwid, [&](SimUnit& unit) { unit.dropsBlock = block; });
}

bool Ring::setUnitSilentOnSetAddress(const std::string& hwid, bool silent) {
  return changeUnit(hwid, [&](SimUnit& unit) { unit.silentSetAddress = silent; });
}

bool Ring::setUnitLatency(uint16_t address, std::chrono::milliseconds latency) {
  Lock lock(mutex_);
  // Address 0 works here too, as in unitAt. The delay belongs to the unit found and stays with it
  // when its address changes.
  SimUnit* unit = unitAt(address);
  if (!unit) return false;
  unit->latency = latency;
  return true;
}

// The command byte picks the field layout, and the frame is unpacked before the lock is taken. An
// unknown command or a malformed frame gets no reply and is not logged.
std::vector<std::string> Ring::answerIpapi(std::string_view requestBytes, std::chrono::milliseconds* unitLatency,
                                          bool* hangUp) {
  if (requestBytes.size() < 2 || static_cast<uint8_t>(requestBytes[0]) != tkbus::STX) return {};
  const auto command = static_cast<uint8_t>(requestBytes[1]);
  const tkbus::FieldList* layout = nullptr;
  if (command == tkbus::CMD_READ[0] || command == tkbus::CMD_READ[1]) layout = &tkbus::ReadRegisterFields;
  if (command == tkbus::CMD_WRITE[0] || command == tkbus::CMD_WRITE[1]) layout = &tkbus::WriteRegisterFields;
  if (command == tkbus::CMD_SETADDRESS) layout = &tkbus::SetAddressFields;
  if (command == tkbus::CMD_BRSCAN) layout = &tkbus::ScanFields;
  if (command == tkbus::CMD_BRWRITE[0]) layout = &tkbus::BroadcastWriteRegisterFields;
  if (!layout) return {};
  Frame request;
  try {
    request = dedar::MessageFramer::UnpackFields(requestBytes, *layout);
  } catch (const dedar::FrameError&) {
    return {};
  }

  Lock lock(mutex_);
  // A full log is emptied as a whole, so request 4097 starts a new one. Tests that count more
  // exchanges must call takeRequests in between.
  if (requests_.size() >= kMaxLoggedRequests) requests_.clear();
  // Logged before the reboot check, so requests that go unanswered count as well. Fields that the
  // layout lacks are logged as 0.
  requests_.push_back({command, request.number(FieldKind::UNITADDRESS).value_or(0),
                       request.number(FieldKind::REGISTERSTART).value_or(0),
                       request.number(FieldKind::REGISTERLENGTH).value_or(0)});
  if (!setup_.portal && !units_.empty() && away(units_.front())) return {};  // the bridge itself is rebooting

  if (command == tkbus::CMD_BRSCAN) {
    std::vector<std::string> replies;
    for (const auto& unit : units_) {
      if (away(unit)) continue;
      Frame reply = replyTo(request, tkbus::ACK, tkbus::ScanAckFields);
      // Replaces the address echoed from the request, so that each reply names its own unit.
      reply[FieldKind::UNITADDRESS] = uint32_t{unit.address};
      reply[FieldKind::HARDWAREID] = unit.hwid;
      replies.push_back(dedar::MessageFramer::PackReply(reply));
    }
    return replies;
  }
  if (command == tkbus::CMD_SETADDRESS) {
    auto* hwidText = std::get_if<std::string>(&request[FieldKind::HARDWAREID]);
    SimUnit* unit = hwidText ? unitWith(dedar::parseHardwareId(*hwidText)) : nullptr;
    if (!unit || away(*unit)) return {};
    if (unitLatency) *unitLatency = unit->latency;
    // A unit that ignores "idaddr" still sends the ACK, and a silent one has already changed its
    // address when it withholds the reply.
    if (!unit->ignores("idaddr"))
      unit->address = static_cast<uint16_t>(request.number(FieldKind::UNITADDRESS).value_or(0));
    if (unit->silentSetAddress) return {};
    Frame reply = replyTo(request, tkbus::ACK, tkbus::SetAddressAckFields);
    reply[FieldKind::HARDWAREID] = request[FieldKind::HARDWAREID];
    return {dedar::MessageFramer::PackReply(reply)};
  }
  const uint32_t start = request.number(FieldKind::REGISTERSTART).value_or(0);
  // Only layer 0 writes can carry firmware. The data pointer is tested before its size is read.
  const bool firmwareFrame = (command == tkbus::CMD_BRWRITE[0] || command == tkbus::CMD_WRITE[0]) &&
                             request.data() && isFirmwareFrame(start, request.data()->size());
  if (firmwareFrame && start == kBlockStart) {
    // Counted once per frame for the whole ring, so a broadcast block adds 1 however many units
    // take it.
    ++blockFrames_;
    // The limits differ by one. With both set to 3, the third block asks for the hang-up but is
    // still processed, and the silence begins with the fourth.
    if (firmwareFaults_.hangUpAfterBlocks && blockFrames_ >= *firmwareFaults_.hangUpAfterBlocks && hangUp) *hangUp = true;
    if (firmwareFaults_.silentAfterBlocks && blockFrames_ > *firmwareFaults_.silentAfterBlocks) return {};
  }
  if (command == tkbus::CMD_BRWRITE[0] && firmwareFrame) {
    for (auto& unit : units_) {
      if (!away(unit)) takeFirmware(unit, start, *request.data());
    }
    return {};
  }
  if (command == tkbus::CMD_BRWRITE[0]) {
    for (auto& unit : units_) {
      // A broadcast has no reply, so a unit that refuses the write goes unreported.
      if (!away(unit)) writeBytes(unit, start, *request.data(), 0);
    }
    return {};
  }

  SimUnit* unit = unitAt(static_cast<uint16_t>(request.number(FieldKind::UNITADDRESS).value_or(0)));
  // An address nobody has gets a NAK, while a rebooting unit stays silent and leaves the client to
  // time out.
  if (!unit) return {nak(request)};
  if (away(*unit)) return {};
  if (unitLatency) *unitLatency = unit->latency;
  const int layer = (command == tkbus::CMD_READ[1] || command == tkbus::CMD_WRITE[1]) ? 1 : 0;
  if (command == tkbus::CMD_READ[0] || command == tkbus::CMD_READ[1]) {
    auto bytes = readBytes(*unit, start, request.number(FieldKind::REGISTERLENGTH).value_or(0), layer);
    if (!bytes) return {nak(request)};
    Frame reply = replyTo(request, tkbus::ACK, tkbus::ReadRegisterAckFields);
    reply[FieldKind::REGISTERSTART] = request[FieldKind::REGISTERSTART];
    // The size must be taken before the next line moves the bytes away.
    reply[FieldKind::REGISTERLENGTH] = uint32_t(bytes->size());
    reply[FieldKind::DATA] = std::move(*bytes);
    return {dedar::MessageFramer::PackReply(reply)};
  }
  if (firmwareFrame) {
    // The result can be dropped, since firmwareFrame has already made the same test.
    takeFirmware(*unit, start, *request.data());
  } else if (!writeBytes(*unit, start, *request.data(), layer)) {
    return {nak(request)};
  }
  Frame reply = replyTo(request, tkbus::ACK, tkbus::WriteRegisterAckFields);
  return {dedar::MessageFramer::PackReply(reply)};
}

// Does not check for a reboot, so tests can look at a unit while it is away.
std::optional<Value> Ring::value(const std::string& hwid, const std::string& mnemonic) const {
  const Register* reg = dedar::registerLookup(mnemonic);
  if (!reg) return std::nullopt;
  Lock lock(mutex_);
  const SimUnit* unit = unitWith(dedar::parseHardwareId(hwid));
  if (!unit) return std::nullopt;
  return valueOf(*unit, *reg);
}

// Takes the same path as a protocol write but skips the writability and input checks. Setting
// "rsboot" to 1 really reboots the unit, and an ignored mnemonic still returns true.
bool Ring::setValue(const std::string& hwid, const std::string& mnemonic, const Value& value) {
  const Register* reg = dedar::registerLookup(mnemonic);
  if (!reg) return false;
  Lock lock(mutex_);
  SimUnit* unit = unitWith(dedar::parseHardwareId(hwid));
  if (!unit) return false;
  applyWrite(*unit, *reg, value);
  return true;
}

SimUnit* Ring::webUnit(std::optional<uint16_t> unit) {
  SimUnit* found = unit ? unitAt(*unit) : (units_.empty() ? nullptr : &units_.front());
  // A rebooting unit looks the same to the web side as one that does not exist.
  return found && !away(*found) ? found : nullptr;
}

int64_t Ring::uptimeSeconds() const {
  Lock lock(mutex_);
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - bootedAt_).count();
}

std::optional<Account> Ring::account(size_t level) const {
  Lock lock(mutex_);
  if (level >= accounts_.size()) return std::nullopt;
  return accounts_[level];
}

std::optional<size_t> Ring::levelOf(const std::string& user) const {
  Lock lock(mutex_);
  for (size_t level = 0; level < accounts_.size(); ++level) {
    // An empty name never matches, so accounts without a name cannot be found by it. If two levels
    // share a name, the lower one wins.
    if (!user.empty() && accounts_[level].user == user) return level;
  }
  return std::nullopt;
}

bool Ring::saveAccount(size_t level, const std::string& user, const std::optional<std::string>& password) {
  Lock lock(mutex_);
  if (level >= accounts_.size()) return false;
  accounts_[level].user = user;
  // Without a password the old one stays, so an account can be renamed on its own.
  if (password) accounts_[level].password = *password;
  return true;
}

std::optional<Value> Ring::readUnit(std::optional<uint16_t> unit, const Register& reg) const {
  Lock lock(mutex_);
  // webUnit is not const because writeUnit needs a unit it can change; here the unit is only read.
  const SimUnit* found = const_cast<Ring*>(this)->webUnit(unit);
  if (!found) return std::nullopt;
  return valueOf(*found, reg);
}

Ring::WriteVerdict Ring::writeUnit(std::optional<uint16_t> unit, const Register& reg, const Value& value) {
  Lock lock(mutex_);
  SimUnit* found = webUnit(unit);
  // Presence is checked before the value, so a bad value for an absent unit reports NoUnit, not
  // Rejected.
  if (!found) return WriteVerdict::NoUnit;
  if (dedar::checkWriteInput(reg, value)) return WriteVerdict::Rejected;
  applyWrite(*found, reg, value);
  return WriteVerdict::Written;
}

std::vector<std::pair<uint16_t, std::string>> Ring::scanList() const {
  Lock lock(mutex_);
  std::vector<std::pair<uint16_t, std::string>> list;
  for (const auto& unit : units_) {
    if (!away(unit)) list.emplace_back(unit.address, dedar::hardwareIdText(unit.hwid));
  }
  return list;
}

bool Ring::setAddress(const std::string& hwid, uint16_t address) {
  Lock lock(mutex_);
  SimUnit* unit = unitWith(dedar::parseHardwareId(hwid));
  // As with the IPAPI request, a rebooting unit cannot be given an address; one that ignores
  // "idaddr" returns true and keeps its own.
  if (!unit || away(*unit)) return false;
  if (!unit->ignores("idaddr")) unit->address = address;
  return true;
}

std::vector<Ring::Request> Ring::takeRequests() {
  Lock lock(mutex_);
  std::vector<Request> taken;
  // Swapping with an empty list hands over the log and clears it in one step, so no request is
  // returned twice.
  taken.swap(requests_);
  return taken;
}

dedar::Json Ring::dump() const {
  Lock lock(mutex_);
  dedar::Json ring = dedar::Json::array();
  for (const auto& unit : units_) {
    dedar::Json entry = dedar::Json::object();
    entry["address"] = unit.address;
    entry["hwid"] = dedar::hardwareIdText(unit.hwid);
    entry["rebooting"] = away(unit);
    entry["reboots"] = unit.reboots;
    dedar::Json registers = dedar::Json::object();
    std::vector<std::string> names;
    // Only stored values are listed, not derived defaults. The map has no fixed order, so the
    // names are sorted to keep dumps comparable.
    for (const auto& [mnemonic, value] : unit.values) names.push_back(mnemonic);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) registers[name] = unit.values.at(name).toJson();
    entry["registers"] = registers;
    const auto& upload = unit.firmware;
    // The firmware entry appears once any upload frame has arrived. Its block list includes blocks
    // that were dropped.
    if (!upload.headers.empty() || !upload.blocks.empty()) {
      dedar::Json headers = dedar::Json::array();
      for (const auto& header : upload.headers) headers.push_back(hex(header));
      dedar::Json firmware = dedar::Json::object();
      firmware["headers"] = headers;
      firmware["blocks"] = upload.blocks;
      firmware["installed"] = upload.installed ? dedar::Json(*upload.installed) : dedar::Json(nullptr);
      firmware["image_size"] = upload.image.size();
      firmware["incomplete"] = upload.incomplete;
      entry["firmware"] = firmware;
    }
    ring.push_back(entry);
  }
  dedar::Json json = dedar::Json::object();
  json["ip"] = setup_.ip;
  json["ring"] = ring;
  return json;
}

}  // namespace sim

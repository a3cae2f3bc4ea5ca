#include "dedar/communication/IPAPIProtocol.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "dedar/Helper.h"
#include "dedar/communication/Envelope.h"
#include "dedar/communication/RegisterCodec.h"
#include "dedar/tkdm/RegisterHelper.h"

namespace dedar {

namespace {

// Bytes without a message header that a receive skips before it gives up.
constexpr size_t kMaxSkippedBytes = 65536 + 6;
// Replies a broadcast collects at most.
constexpr size_t kMaxBroadcastBytes = 1 << 20;

// Frames are formatted for the info log only when it is written.
// Frames only at the trace level: a line per exchange would flood the log of a large site.
bool logsFrames() { return spdlog::should_log(spdlog::level::trace); }

}  // namespace

// The order matters: the port, time limit and cipher must be in place before connectionTest, which
// already performs a full exchange. A bad key or address throws, while a device that cannot be
// reached only leaves conn false. Without a ConfigProvider the defaults stay, port 7783 and 5
// seconds.
IPAPIProtocol::IPAPIProtocol(const ConfigProvider* dedar, std::string ip, const ConnectionParams& params)
    : dedar_(dedar), ip_(std::move(ip)), key_(params.ipapi_key) {
  if (dedar_) {
    // Clamping comes before the narrowing cast, so a configured 70000 becomes 65535 instead of
    // wrapping round to 4464.
    port_ = static_cast<uint16_t>(std::clamp<int64_t>(dedar_->getInt("ipapi_port"), 1, 65535));
    timeout_ = dedar_->getNumber("ipapi_timeout");
  }
  if (key_.size() != 16) {
    spdlog::info("Invalid RC4 key for {}", ip_);
    throw std::invalid_argument("Invalid RC4 key for " + ip_);
  }
  cipher_.emplace(key_);
  if (!Helper::parseIP(ip_)) {
    spdlog::info("Invalid IP Address {}", ip_);
    throw std::invalid_argument("Invalid IP Address " + ip_);
  }
  connectionTest();
}

IPAPIProtocol::~IPAPIProtocol() {
  // An exception leaving a destructor would end the process, so a failed close is dropped here.
  try {
    close_socket();
  } catch (...) {
  }
}

// The count rises only after the connection is open. If open_socket throws, the object was never
// constructed, its destructor does not run, and holds_ stays balanced.
IPAPIProtocol::Scoped::Scoped(IPAPIProtocol& client) : client_(client) {
  if (!client_.isOpen()) client_.open_socket();
  ++client_.holds_;
}

IPAPIProtocol::Scoped::~Scoped() {
  // With nested scopes only the outermost one closes the connection; inner ones just lower the
  // count.
  if (--client_.holds_ > 0) return;
  try {
    client_.close_socket();
  } catch (const std::exception& error) {
    spdlog::debug("Closing the connection to {} failed: {}", client_.ip(), error.what());
  }
}

void IPAPIProtocol::connectionTest() {
  const SetupFailure noReply{"no_reply", "IPAPI gave no reply: wrong ipapi_key, or no device there"};
  try {
    Scoped scope(*this);
    auto reply = read_register(*registerLookup("idfwvs"), 0);
    conn = reply && reply->count("idfwvs") > 0;
    if (!conn) connFailure = SetupFailure{"bad_reply", "IPAPI refused to read the firmware version of unit 0"};
  } catch (const SocketError& error) {
    if (error.kind == SocketError::Kind::Timeout) {
      spdlog::info("Connection timed out: {}.", ip_);
    } else {
      spdlog::info("Could not establish connection: {}.", ip_);
    }
    connFailure = noReply;
    if (error.code == ECONNREFUSED)
      connFailure = SetupFailure{"connection_refused",
                                  "IPAPI connection refused: nothing listens on port " + std::to_string(port_)};
  } catch (const std::exception&) {
    spdlog::info("Could not establish connection: {}.", ip_);
    connFailure = noReply;
  }
}

// The cipher is built from the key, so both must change together; otherwise messages would still
// be encrypted with the previous key.
void IPAPIProtocol::setKey(const std::string& key) {
  key_ = key;
  cipher_.emplace(key_);
}

void IPAPIProtocol::open_socket() {
  socket_ = TcpSocket();  // a connection still open is replaced
  // Bytes left over from the previous connection would otherwise be taken for the start of the
  // first reply on the new one.
  inbox_.clear();
  socket_ = TcpSocket::connectTo(ip_, port_, CONNECT_LIMIT);
}

void IPAPIProtocol::close_socket() {
  inbox_.clear();
  if (!socket_.isOpen()) return;
  spdlog::trace("Shut down socket for {}", ip_);
  socket_.shutdownAndClose();
}

// Logs by kind of failure and rethrows, leaving recovery to the caller. A Closed error on a socket
// that is not open gets no warning, since no live connection was lost.
void IPAPIProtocol::write_raw(std::string_view bytes) {
  try {
    socket_.sendAll(bytes, limit());
  } catch (const SocketError& error) {
    if (error.kind == SocketError::Kind::Timeout) {
      spdlog::debug("Connection to {} timed out in write_raw", ip_);
    } else if (error.kind == SocketError::Kind::Closed && socket_.isOpen()) {
      spdlog::warn("Socket closed unexpectedly ({}).", ip_);
    } else if (error.kind == SocketError::Kind::Failure) {
      spdlog::warn("Connection fail in write_raw, ip {}.", ip_);
    }
    throw;
  }
}

std::string IPAPIProtocol::read_raw(size_t n) { return read_raw(n, deadline()); }

// Returns exactly n bytes or throws. Surplus bytes stay in inbox_ for the next call: if 40 bytes
// arrive while 6 are wanted, 34 wait there.
std::string IPAPIProtocol::read_raw(size_t n, Deadline deadline) {
  try {
    // Take whatever has arrived in one call: a reply's header and body come together.
    char chunk[4096];
    while (inbox_.size() < n) {
      // The remaining time is worked out anew before each receive, so a peer that sends byte by
      // byte cannot stretch the deadline. Once it has passed the difference is negative and is
      // raised to 0.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      size_t got = socket_.receiveSome(chunk, sizeof chunk, std::max(left, std::chrono::milliseconds(0)));
      if (got == 0) {
        spdlog::warn("Socket closed unexpectedly ({}).", ip_);
        throw SocketError(SocketError::Kind::Closed, "Socket closed unexpectedly.");
      }
      inbox_.append(chunk, got);
    }
  } catch (const SocketError& error) {
    if (error.kind == SocketError::Kind::Timeout) {
      spdlog::warn("Connection to {} timed out in read_raw", ip_);
    } else if (error.kind == SocketError::Kind::Failure) {
      spdlog::warn("Connection fail in read_raw, ip {}", ip_);
    }
    throw;
  }
  std::string bytes = inbox_.substr(0, n);
  inbox_.erase(0, n);
  return bytes;
}

std::string IPAPIProtocol::wrap(std::string_view frameBytes) const { return cipher_->wrap(frameBytes); }

size_t IPAPIProtocol::get_payload_length_from_header(std::string_view header) {
  return payloadLengthFromHeader(header);
}

std::optional<std::string> IPAPIProtocol::parse_message(std::string_view message) const {
  return cipher_->unwrap(message);
}

// Packing stores the next transaction id in the caller's frame, and read_reply compares replies
// with that id, so the same frame object must be passed on. The result is true whenever it
// returns; failures throw.
bool IPAPIProtocol::write_frame(Frame& frame) {
  std::string bytes = MessageFramer::PackFrame(frame);
  std::string message = wrap(bytes);
  // The message is decoded again before it is sent, so one that does not give back the packed
  // bytes never reaches the device.
  auto check = parse_message(message);
  if (!check || *check != bytes) {
    spdlog::warn("Payload encryption reverse verification failed.");
    throw IPAPIError("Payload encryption reverse verification failed.");
  }
  write_raw(message);
  return true;
}

Frame IPAPIProtocol::read_frame() { return read_frame(deadline()); }

// Finds the next envelope in the stream, skipping junk in front of it, then reads the rest of its
// payload and unpacks the frame. All reads share one deadline.
Frame IPAPIProtocol::read_frame(Deadline deadline) {
  std::string buffer;
  size_t skipped = 0;
  size_t at = 0;
  size_t length = 0;
  for (;;) {
    // Six bytes are one header, \"SAPI\" plus a two-byte length. If the magic is found with fewer
    // than six bytes from its start, nothing is erased and the next round adds the missing ones.
    buffer += read_raw(6, deadline);
    at = buffer.find(kEnvelopeMagic);
    if (at == std::string::npos) {
      // Keep what could be the start of "SAPI"; the rest is junk.
      skipped += buffer.size() - 3;
      buffer.erase(0, buffer.size() - 3);
    } else if (buffer.size() - at >= 6) {
      length = get_payload_length_from_header(std::string_view(buffer).substr(at));
      if (length > 0) break;
      // A header with length 0 is rejected by stepping just past its first letter, so a real
      // header that follows closely is still found.
      skipped += at + 1;
      buffer.erase(0, at + 1);
    }
    if (skipped > kMaxSkippedBytes) throw IPAPIError("Invalid TKBUS message");
  }
  buffer.erase(0, at);
  // Payload bytes may already be in the buffer. If \"SAP\" was kept and six more bytes came, the
  // buffer holds nine, three of them payload, so three fewer are read below.
  size_t have = buffer.size() - 6;
  if (have < length) buffer += read_raw(length - have, deadline);
  auto frameBytes = parse_message(buffer);
  if (!frameBytes) throw IPAPIError("reply did not decode with the key");
  return MessageFramer::UnpackFrame(*frameBytes);
}

namespace {

// Brings both forms of a hardware id to text, so that \"1-2-3\" set on a request compares equal to
// the three numbers 1, 2, 3.
std::optional<std::string> hardwareIdOf(const Frame& frame) {
  const FieldValue& value = frame[FieldKind::HARDWAREID];
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* id = std::get_if<HardwareId>(&value)) return hardwareIdText(*id);
  return std::nullopt;
}

// Asks the frame's layout, not its value: a Frame has a slot for every kind, whether or not its
// layout uses it.
bool carries(const Frame& frame, FieldKind kind) {
  return std::find(frame.Fields.begin(), frame.Fields.end(), kind) != frame.Fields.end();
}

}  // namespace

// A field is compared only if both layouts contain it, so a reply that leaves one out can still
// match. A late reply with transaction id 7 does not answer a request with id 8.
bool IPAPIProtocol::answers(const Frame& reply, const Frame& request) {
  if (reply.number(FieldKind::COMMAND) != request.number(FieldKind::COMMAND)) return false;
  for (FieldKind kind : {FieldKind::UNITADDRESS, FieldKind::TRANSACTIONID, FieldKind::REGISTERSTART}) {
    if (carries(reply, kind) && carries(request, kind) && reply.number(kind) != request.number(kind)) return false;
  }
  if (carries(reply, FieldKind::HARDWAREID) && carries(request, FieldKind::HARDWAREID))
    return hardwareIdOf(reply) == hardwareIdOf(request);
  return true;
}

Frame IPAPIProtocol::read_reply(const Frame& request) {
  // Fixed once for all frames, so a run of unrelated replies cannot prolong the wait. If none
  // matches, the loop ends with the time-out raised by read_raw.
  const auto until = deadline();
  for (;;) {
    Frame reply = read_frame(until);
    if (answers(reply, request)) return reply;
    spdlog::debug("IPAPI: dropped a reply from {} that answers another request (command {}, unit {}, TID {})", ip_,
                  reply.number(FieldKind::COMMAND).value_or(0), reply.number(FieldKind::UNITADDRESS).value_or(0),
                  reply.number(FieldKind::TRANSACTIONID).value_or(0));
  }
}

std::vector<Frame> IPAPIProtocol::broadcast_frame(Frame& frame, double timeoutSeconds,
                                                  std::optional<double> limitSeconds, const Clock& clock,
                                                  const std::function<bool()>& stop) {
  write_frame(frame);
  const auto quiet = secondsToMillis(timeoutSeconds);
  const double started = clock.now();
  std::string collected;
  collected.swap(inbox_);
  const auto overrun = [&] {
    return ScanLimitError("the replies did not end within " + fmt::format("{:g}", *limitSeconds) + " s");
  };
  // Waits in slices when it can be stopped, so an abort ends the quiet period at once.
  const auto slice = stop ? std::min(quiet, std::chrono::milliseconds(100)) : quiet;
  char chunk[4096];
  std::chrono::milliseconds silent{0};
  while (silent < quiet) {
    auto wait = std::min(slice, quiet - silent);
    bool cutShort = false;  // this wait ends at the limit, not after its slice of quiet
    if (limitSeconds) {
      const double left = *limitSeconds - (clock.now() - started);
      if (left <= 0) throw overrun();
      cutShort = secondsToMillis(left) < wait;
      if (cutShort) wait = secondsToMillis(left);
    }
    try {
      size_t got = socket_.receiveSome(chunk, sizeof chunk, wait);
      if (got == 0) {
        // A peer that closes mid-collection (an interface rebooting) may have cut replies off.
        spdlog::warn("Socket closed unexpectedly ({}).", ip_);
        throw SocketError(SocketError::Kind::Closed, "Socket closed unexpectedly.");
      }
      collected.append(chunk, got);
      if (collected.size() > kMaxBroadcastBytes) throw IPAPIError("too many broadcast replies");
      silent = std::chrono::milliseconds{0};
    } catch (const SocketError& error) {
      if (error.kind != SocketError::Kind::Timeout) throw;
      if (cutShort) throw overrun();
      silent += wait;
      if (stop && stop()) break;
    }
  }
  std::vector<Frame> frames;
  size_t at = collected.find(kEnvelopeMagic);
  while (at != std::string::npos) {
    size_t next = collected.find(kEnvelopeMagic, at + kEnvelopeMagic.size());
    auto message = std::string_view(collected).substr(at, next == std::string::npos ? std::string::npos : next - at);
    auto frameBytes = parse_message(message);
    if (!frameBytes) throw IPAPIError("broadcast reply did not decode with the key");
    Frame reply = MessageFramer::UnpackFrame(*frameBytes);
    // A late reply to an earlier request is not an answer to the broadcast.
    if (reply.number(FieldKind::COMMAND) == frame.number(FieldKind::COMMAND)) frames.push_back(std::move(reply));
    at = next;
  }
  return frames;
}

// Fills in all but the transaction id and CRC, which write_frame adds. The layer selects the
// command: 1 or 2 for a read, 16 or 17 for a write. The check on layer must come first because it
// indexes those two-element arrays.
Frame IPAPIProtocol::compose_frame(const std::string& action, uint16_t start, uint16_t length,
                                   std::optional<uint16_t> unit, int layer, const std::string& data) const {
  if (layer != 0 && layer != 1) throw std::invalid_argument("layer must be 0 or 1");
  Frame frame;
  if (action == "read") {
    frame.Fields = tkbus::ReadRegisterFields;
    frame[FieldKind::COMMAND] = uint32_t{tkbus::CMD_READ[layer]};
  } else if (action == "write") {
    frame.Fields = tkbus::WriteRegisterFields;
    frame[FieldKind::COMMAND] = uint32_t{tkbus::CMD_WRITE[layer]};
    frame[FieldKind::DATA] = data;
  } else if (action == "broadcast") {
    frame.Fields = tkbus::BroadcastWriteRegisterFields;
    frame[FieldKind::COMMAND] = uint32_t{tkbus::CMD_BRWRITE[0]};
    frame[FieldKind::DATA] = data;
  } else {
    throw std::invalid_argument("unknown frame action " + action);
  }
  if (unit) frame[FieldKind::UNITADDRESS] = uint32_t{*unit};
  frame[FieldKind::REGISTERSTART] = uint32_t{start};
  frame[FieldKind::REGISTERLENGTH] = uint32_t{length};
  return frame;
}

Frame IPAPIProtocol::read_core(uint16_t unit, uint16_t start, uint16_t length, int layer) {
  Frame request = compose_frame("read", start, length, unit, layer);
  if (logsFrames()) spdlog::trace("IPAPI: write_frame: {}", request.toString());
  write_frame(request);
  return read_reply(request);
}

namespace {

// A positive reply must carry the data a read asked for.
const std::string& replyData(const Frame& reply) {
  const std::string* data = reply.data();
  if (!data) throw IPAPIError("reply carries no data");
  return *data;
}

// Splits a read that exceeds TKBUS_MAX_PAYLOAD, 512 - 13 = 499 bytes, in two. The first part is
// the excess rounded up to whole channels, so no channel is cut. With 18 channels of 32 bytes,
// total is 576 and over is 77, so first becomes 96 and the second part 480.
std::vector<std::pair<uint32_t, uint32_t>> readParts(const Register& reg) {
  const uint32_t total = reg.RegisterLength * reg.Repeats;
  if (total <= IPAPIProtocol::TKBUS_MAX_PAYLOAD) return {{reg.RegisterStart, total}};
  const uint32_t over = total - static_cast<uint32_t>(IPAPIProtocol::TKBUS_MAX_PAYLOAD);
  const uint32_t first = (over + reg.RegisterLength - 1) / reg.RegisterLength * reg.RegisterLength;
  return {{reg.RegisterStart, first}, {reg.RegisterStart + first, total - first}};
}

}  // namespace

std::optional<RegisterValues> IPAPIProtocol::read_register(const Register& reg, uint16_t unit) {
  std::vector<Frame> replies;
  for (int layer = 0; layer < (reg.Extension ? 2 : 1); ++layer) {
    for (auto [start, length] : readParts(reg)) {
      replies.push_back(read_core(unit, static_cast<uint16_t>(start), static_cast<uint16_t>(length), layer));
      if (replies.back().isNak()) return std::nullopt;
    }
  }
  std::vector<Value> values;
  for (const auto& reply : replies) {
    if (logsFrames()) spdlog::trace("IPAPI: recv:\n {}", reply.toString());
    for (auto& value : deserializeChannels(reg, replyData(reply))) values.push_back(std::move(value));
  }
  RegisterValues result;
  result[reg.Mnemonic] = collapseChannels(std::move(values));
  return result;
}

std::optional<bool> IPAPIProtocol::write_register(const Register& reg, uint16_t unit, const Value& value) {
  auto layers = composeRegister(reg, value);
  if (!layers) {
    spdlog::warn("Datatype error {}: {}", reg.Mnemonic, loggableValue(reg.Mnemonic, value));
    throw IPAPIError("value does not fit register " + reg.Mnemonic);
  }
  for (size_t layer = 0; layer < layers->size(); ++layer) {
    const std::string& bytes = (*layers)[layer];
    Frame request = compose_frame("write", static_cast<uint16_t>(reg.RegisterStart),
                                  static_cast<uint16_t>(bytes.size()), unit, static_cast<int>(layer), bytes);
    if (logsFrames())
      spdlog::trace("IPAPI: write_frame: {}", isSecretRegister(reg.Mnemonic) ? reg.toString() : request.toString());
    write_frame(request);
    if (read_reply(request).isNak()) return false;
  }
  return true;
}

std::optional<GroupBlock> IPAPIProtocol::read_group_block(const std::string& group, uint16_t unit) {
  const std::vector<const Register*>& members = groupMembers(group);
  if (members.empty()) {
    spdlog::debug("No registers found which belong to the {} group", group);
    return std::nullopt;
  }
  const uint32_t blockStart = members.front()->RegisterStart;
  const uint32_t blockEnd = members.back()->RegisterStart + members.back()->RegisterLength * members.back()->Repeats;
  const bool extension = std::any_of(members.begin(), members.end(), [](const Register* r) { return r->Extension; });

  GroupBlock block;
  block.start = blockStart;
  for (int layer = 0; layer < (extension ? 2 : 1); ++layer) {
    Frame request = compose_frame("read", static_cast<uint16_t>(blockStart),
                                  static_cast<uint16_t>(blockEnd - blockStart), unit, layer);
    if (logsFrames()) spdlog::trace("IPAPI: write_frame: {}", request.toString());
    write_frame(request);
    Frame reply;
    try {
      reply = read_reply(request);
    } catch (const std::exception& error) {
      const auto* socketError = dynamic_cast<const SocketError*>(&error);
      if (socketError && socketError->kind == SocketError::Kind::Timeout) {
        spdlog::warn("Timeout occured while reading group {} on {}", group, ip_);
      } else {
        spdlog::error("Error occured while reading group {} on {}: {}", group, ip_, error.what());
      }
      // Its reply may still arrive: on this connection it would answer the next request.
      close_socket();
      return std::nullopt;
    }
    auto* data = std::get_if<std::string>(&reply[FieldKind::DATA]);
    if (reply.isNak() || !data) {
      spdlog::debug("Response is empty or NAK received");
      return std::nullopt;
    }
    // Bytes past the block answer nothing asked; a faulty unit's long reply is not kept.
    if (data->size() > blockEnd - blockStart) data->resize(blockEnd - blockStart);
    if (layer == 0) {
      block.layer0 = std::move(*data);
    } else {
      block.layer1 = std::move(*data);
    }
  }
  return block;
}

std::optional<RegisterValues> IPAPIProtocol::read_group(const std::string& group, uint16_t unit) {
  auto block = read_group_block(group, unit);
  if (!block) return std::nullopt;
  return decodeGroup(group, *block);
}

void IPAPIProtocol::write_group() { throw std::logic_error("IPAPI group writes are not implemented"); }

Outcome<bool> IPAPIProtocol::setUnitAddress(const std::string& hardwareId, uint16_t address) {
  spdlog::debug("setUnitAddress using IPAPI {} {}", hardwareId, address);
  const bool opened = !isOpen();
  if (opened) open_socket();
  try {
    Frame request;
    request.Fields = tkbus::SetAddressFields;
    request[FieldKind::COMMAND] = uint32_t{tkbus::CMD_SETADDRESS};
    request[FieldKind::HARDWAREID] = hardwareId;
    request[FieldKind::UNITADDRESS] = uint32_t{address};
    write_frame(request);
    bool accepted = true;
    try {
      if (read_reply(request).isNak()) {
        spdlog::debug("TKBUS error");
        accepted = false;
      }
    } catch (const SocketError& error) {
      if (error.kind != SocketError::Kind::Timeout) throw;
      close_socket();  // a late reply must not answer the next request
    }
    if (opened && holds_ == 0) close_socket();
    return accepted;
  } catch (...) {
    try {
      close_socket();
    } catch (...) {
    }
    throw;
  }
}

template <class Operation>
auto IPAPIProtocol::wrapped(Operation operation) -> Outcome<typename decltype(operation())::value_type> {
  try {
    // Within a hold a connection that an earlier failure closed is opened again and kept.
    const bool opened = !isOpen();
    if (opened) open_socket();
    auto result = operation();
    if (opened && holds_ == 0) close_socket();
    if (!result) return Outcome<typename decltype(operation())::value_type>::absent("refused or undecodable reply");
    return std::move(*result);
  } catch (const std::exception& error) {
    spdlog::error("Error occured: {}", error.what());
    // Also a connection held open by the caller is dropped: a late reply to this
    // exchange must not be read as the answer to the next one.
    try {
      close_socket();
    } catch (...) {
    }
    return Outcome<typename decltype(operation())::value_type>::absent(error.what());
  }
}

Outcome<RegisterValues> IPAPIProtocol::readRegister(const Register& reg, uint16_t unit) {
  return wrapped([&] { return read_register(reg, unit); });
}

Outcome<bool> IPAPIProtocol::writeRegister(const Register& reg, uint16_t unit, const Value& value) {
  return wrapped([&] { return write_register(reg, unit, value); });
}

Outcome<RegisterValues> IPAPIProtocol::readGroup(const std::vector<const Register*>&, const std::string& group,
                                                 uint16_t unit) {
  return wrapped([&] { return read_group(group, unit); });
}

Outcome<Json> IPAPIProtocol::writeGroup(const std::vector<Register>&, const std::string&, uint16_t,
                                        const RegisterValues&, Json) {
  return Outcome<Json>::absent("IPAPI has no group write");
}

std::optional<bool> IPAPIProtocol::isPortal() {
  auto values = readRegister(*registerLookup("idfwvs"), 0);
  if (!values) {
    spdlog::error("{} is not a portal: the firmware version of unit 0 could not be read", ip_);
    return false;
  }
  return values->count("idfwvs") && values->at("idfwvs") == Value(18263);
}

Outcome<ScanList> IPAPIProtocol::scanRing(const ScanRequest& request) {
  spdlog::debug("Checking if {} is a portal...", ip_);
  ScanList list;
  if (isPortal() == true) {
    spdlog::debug("{} is a portal.", ip_);
    list.push_back(ScanEntry::portal());
  }
  spdlog::debug("Sending scan broadcast frame and collecting responses...");
  std::vector<Frame> replies;
  try {
    Scoped scope(*this);
    Frame frame;
    frame.Fields = tkbus::ScanFields;
    frame[FieldKind::COMMAND] = uint32_t{tkbus::CMD_BRSCAN};
    replies = broadcast_frame(frame, request.quietSeconds, request.limitSeconds, *request.clock, request.stop);
  } catch (const std::exception&) {
    spdlog::warn("Failed to broadcast frame.");
    throw;
  }
  if (replies.empty()) return Outcome<ScanList>::absent("no unit answered the scan");
  std::vector<std::pair<uint16_t, std::string>> units;
  std::string raw;
  for (const auto& reply : replies) {
    const auto* hwid = std::get_if<std::string>(&reply[FieldKind::HARDWAREID]);
    units.emplace_back(static_cast<uint16_t>(reply.number(FieldKind::UNITADDRESS).value_or(0)),
                       hwid ? *hwid : std::string());
    raw += (raw.empty() ? "" : ", ") + reply.toString();
  }
  spdlog::debug("Raw scan result for {} (IPAPI): {}", ip_, raw);
  spdlog::debug("Got {} response frames", replies.size());
  return scanListFromReplies(std::move(list), units);
}

Outcome<GroupBlock> IPAPIProtocol::readGroupBlock(const std::string& group, uint16_t unit) {
  return wrapped([&] { return read_group_block(group, unit); });
}

std::optional<std::string> IPAPIProtocol::_serialize(const Register& reg, const Value& value) {
  return serializeChannel(reg, value);
}

}  // namespace dedar

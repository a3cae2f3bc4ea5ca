#pragma once
// IPAPI client for one IP address: TKBUS frames in an RC4-encrypted envelope over TCP,
// reaching every unit of the ring behind that address by its unit address.
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dedar/Clock.h"
#include "dedar/ConfigProvider.h"
#include "dedar/ConnectionParams.h"
#include "dedar/communication/Envelope.h"
#include "dedar/communication/Frame.h"
#include "dedar/communication/ProtocolClient.h"
#include "dedar/communication/RegisterCodec.h"
#include "dedar/communication/SetupFailure.h"
#include "dedar/communication/TcpSocket.h"
#include "dedar/tkdm/Registers.h"
#include "dedar/tkdm/Value.h"

namespace dedar {

// A broadcast whose replies did not end within its overall limit.
class ScanLimitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class IPAPIProtocol : public ProtocolClient {
 public:
  static constexpr size_t _MAX_READ_SIZE = 512;
  static constexpr size_t TKBUS_ACK_OFFSET = 13;
  static constexpr size_t TKBUS_MAX_PAYLOAD = _MAX_READ_SIZE - TKBUS_ACK_OFFSET;
  static constexpr size_t _TKBUS_HEADER_LEN_BYTES = 6;
  static constexpr uint16_t DEFAULT_PORT = 7783;
  static constexpr double DEFAULT_TIMEOUT = 5;
  static constexpr std::chrono::seconds CONNECT_LIMIT{5};

  // Throws std::invalid_argument for a key that is not 16 characters or an address
  // that is not an IP literal; then runs the connection test, which sets conn.
  IPAPIProtocol(const ConfigProvider* dedar, std::string ip, const ConnectionParams& params);
  ~IPAPIProtocol() override;
  IPAPIProtocol(const IPAPIProtocol&) = delete;
  IPAPIProtocol& operator=(const IPAPIProtocol&) = delete;

  bool conn = false;
  // Why the connection test failed; set only when conn is false.
  std::optional<SetupFailure> connFailure;
  Protocol protocol() const override { return Protocol::IPAPI; }
  bool connected() const override { return conn; }
  std::optional<SetupFailure> setupFailure() const override { return connFailure; }
  const std::string& ip() const { return ip_; }
  uint16_t port() const { return port_; }
  const std::string& key() const { return key_; }
  void setKey(const std::string& key);
  double timeout() const { return timeout_.load(); }
  // Safe from other threads; applies from the next exchange.
  void setTimeout(double seconds) { timeout_.store(seconds); }
  std::atomic<double> yieldTime{0.1};  // stored for callers; the client itself does not wait

  void open_socket();
  void close_socket();
  bool isOpen() const { return socket_.isOpen(); }

  // Holds a connection for a scope: exchanges in it share one connection, and one that
  // a failed exchange closed is opened afresh by the next. Closed on every way out.
  class Scoped {
   public:
    explicit Scoped(IPAPIProtocol& client);
    ~Scoped();
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;

   private:
    IPAPIProtocol& client_;
  };

  // Never throw: failures are logged and give absent with their reason.
  Outcome<RegisterValues> readRegister(const Register& reg, uint16_t unit) override;
  Outcome<bool> writeRegister(const Register& reg, uint16_t unit, const Value& value) override;
  // The whole group block is read whatever registers are named: its members come from
  // the catalogue.
  Outcome<RegisterValues> readGroup(const std::vector<const Register*>& readable, const std::string& group,
                                    uint16_t unit) override;
  // There is no group write over IPAPI: always absent.
  Outcome<Json> writeGroup(const std::vector<Register>& registers, const std::string& group, uint16_t unit,
                           const RegisterValues& data, Json writeStatus) override;
  std::optional<std::string> secretProblem(const std::string&) const override { return std::nullopt; }
  // The Portal marker when unit 0 is a Portal, then the replies to a scan broadcast on
  // one connection; absent when no unit answered. The broadcast's failures are raised
  // (ScanLimitError for replies past the request's limit).
  Outcome<ScanList> scanRing(const ScanRequest& request) override;
  // Whether unit 0 reports the Portal's firmware version; false when it cannot be read.
  std::optional<bool> isPortal() override;
  // The same exchanges as readGroup, the reply's bytes kept as they came.
  Outcome<GroupBlock> readGroupBlock(const std::string& group, uint16_t unit) override;
  bool keepsGroupBytes() const override { return true; }

  // True unless refused; a reply that never comes counts as success (the unit takes
  // its new address before answering). Connection failures are raised.
  Outcome<bool> setUnitAddress(const std::string& hardwareId, uint16_t address) override;

  // Frame operations on an open connection; every failure is raised.
  Frame compose_frame(const std::string& action, uint16_t start, uint16_t length, std::optional<uint16_t> unit = {},
                      int layer = 0, const std::string& data = {}) const;
  bool write_frame(Frame& frame);
  Frame read_frame();
  // The first frame that answers the request within one time limit; frames that answer
  // something else (a late reply to an earlier request) are dropped.
  Frame read_reply(const Frame& request);
  // Collects replies until the line is quiet for timeoutSeconds. With a limit, a peer
  // that keeps the line busy longer than limitSeconds on the clock fails the broadcast
  // (ScanLimitError); a peer that closes the connection fails it too. stop, when given,
  // is asked every tenth of a second of quiet: true ends the collection early.
  std::vector<Frame> broadcast_frame(Frame& frame, double timeoutSeconds, std::optional<double> limitSeconds = {},
                                     const Clock& clock = Clock::system(), const std::function<bool()>& stop = {});
  std::string read_raw(size_t n);
  void write_raw(std::string_view bytes);
  static std::optional<std::string> _serialize(const Register& reg, const Value& value);

  // Inner operations on an open connection; connection failures are raised, a NAK
  // gives nullopt (false for writes).
  std::optional<RegisterValues> read_register(const Register& reg, uint16_t unit);
  std::optional<bool> write_register(const Register& reg, uint16_t unit, const Value& value);
  std::optional<RegisterValues> read_group(const std::string& group, uint16_t unit);
  std::optional<GroupBlock> read_group_block(const std::string& group, uint16_t unit);
  Frame read_core(uint16_t unit, uint16_t start, uint16_t length, int layer);
  [[noreturn]] void write_group();

  // The envelope: "SAPI", big-endian length, RC4(key prefix + frame + byte sum).
  std::string wrap(std::string_view frameBytes) const;
  // The frame bytes of a whole message; nullopt when key prefix or sum do not match.
  // Throws IPAPIError for a message without "SAPI" or with a length below 8.
  std::optional<std::string> parse_message(std::string_view message) const;
  static size_t get_payload_length_from_header(std::string_view header);
  // Whether a reply frame answers a request frame: same command, unit and transaction
  // id, the same register start where the reply names one, the same hardware id for an
  // address change.
  static bool answers(const Frame& reply, const Frame& request);

 private:
  using Deadline = std::chrono::steady_clock::time_point;
  void connectionTest();
  Frame read_frame(Deadline deadline);
  std::string read_raw(size_t n, Deadline deadline);
  Deadline deadline() const { return std::chrono::steady_clock::now() + limit(); }
  template <class Operation>
  auto wrapped(Operation operation) -> Outcome<typename decltype(operation())::value_type>;
  std::chrono::milliseconds limit() const { return secondsToMillis(timeout()); }

  const ConfigProvider* dedar_;
  std::string ip_;
  uint16_t port_ = DEFAULT_PORT;
  std::atomic<double> timeout_{DEFAULT_TIMEOUT};
  std::string key_;
  std::optional<MessageCipher> cipher_;
  TcpSocket socket_;
  std::string inbox_;  // bytes received but not yet taken by read_raw
  int holds_ = 0;      // open Scoped holders
};

}  // namespace dedar

#pragma once
// An IPAPI interface on loopback that answers reads plausibly (firmware 264, its ring
// count for honruf, zeros for the rest) and hands every ring-scan broadcast to a script,
// which misbehaves as the test wants: closes, sends junk, never goes quiet.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dedar/communication/Envelope.h"
#include "dedar/communication/Frame.h"
#include "dedar/communication/TcpSocket.h"
#include "tests/support/SimFleet.h"

namespace testing_support {

// A read ACK carrying data, answering the request frame it is given.
inline std::string readAck(const std::string& request, const std::string& data) {
  using namespace dedar;
  Frame asked = MessageFramer::UnpackFields(request, tkbus::ReadRegisterFields);
  Frame reply;
  reply.Fields = tkbus::ReadRegisterAckFields;
  reply[FieldKind::STARTBYTE] = uint32_t{tkbus::ACK};
  reply[FieldKind::COMMAND] = asked[FieldKind::COMMAND];
  reply[FieldKind::UNITADDRESS] = asked[FieldKind::UNITADDRESS];
  reply[FieldKind::TRANSACTIONID] = asked[FieldKind::TRANSACTIONID];
  reply[FieldKind::REGISTERSTART] = asked[FieldKind::REGISTERSTART];
  reply[FieldKind::REGISTERLENGTH] = uint32_t(data.size());
  reply[FieldKind::DATA] = data;
  return MessageFramer::PackReply(reply);
}

// One unit's answer to a scan broadcast, as a whole message under the test key.
inline std::string scanReply(const dedar::Frame& request, uint16_t unit) {
  using namespace dedar;
  Frame reply;
  reply.Fields = tkbus::ScanAckFields;
  reply[FieldKind::STARTBYTE] = uint32_t{tkbus::ACK};
  reply[FieldKind::COMMAND] = request[FieldKind::COMMAND];
  reply[FieldKind::TRANSACTIONID] = request[FieldKind::TRANSACTIONID];
  reply[FieldKind::UNITADDRESS] = uint32_t{unit};
  reply[FieldKind::HARDWAREID] =
      HardwareId{static_cast<uint16_t>(1000 + unit), static_cast<uint16_t>(2000 + unit), static_cast<uint16_t>(3000 + unit)};
  return wrapMessage(kTestKey, MessageFramer::PackReply(reply));
}

class HostileInterface {
 public:
  // Called with the connection and the scan request; the connection closes when it
  // returns. It should return soon once stopping is set.
  using ScanScript =
      std::function<void(dedar::TcpSocket& socket, const dedar::Frame& request, const std::atomic<bool>& stopping)>;

  HostileInterface(const std::string& ip, uint16_t port, int64_t ringUnits, ScanScript onScan)
      : listener_(ip, port), ringUnits_(ringUnits), onScan_(std::move(onScan)) {
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~HostileInterface() {
    stopping_ = true;
    acceptor_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& thread : connections_) thread.join();
  }
  HostileInterface(const HostileInterface&) = delete;
  HostileInterface& operator=(const HostileInterface&) = delete;

  uint16_t port() const { return listener_.port(); }

 private:
  void acceptLoop() {
    using namespace std::chrono_literals;
    while (!stopping_) {
      auto socket = std::make_shared<dedar::TcpSocket>(listener_.accept(20ms));
      if (!socket->isOpen()) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      connections_.emplace_back([this, socket] { serve(*socket); });
    }
  }

  void serve(dedar::TcpSocket& socket) {
    using namespace dedar;
    using namespace std::chrono_literals;
    try {
      while (!stopping_ && socket.isOpen()) {
        std::string header(6, '\0');
        if (!receive(socket, header) || header.compare(0, 4, "SAPI") != 0) return;
        std::string body(payloadLengthFromHeader(header), '\0');
        if (!receive(socket, body)) return;
        auto request = unwrapMessage(kTestKey, header + body);
        if (!request || request->size() < 2) return;
        const auto command = static_cast<uint8_t>((*request)[1]);
        if (command == tkbus::CMD_BRSCAN) {
          onScan_(socket, MessageFramer::UnpackFields(*request, tkbus::ScanFields), stopping_);
          return;
        }
        Frame asked = MessageFramer::UnpackFields(*request, tkbus::ReadRegisterFields);
        const auto start = asked.number(FieldKind::REGISTERSTART).value_or(0);
        std::string data(asked.number(FieldKind::REGISTERLENGTH).value_or(0), '\0');
        if (start == 102 && data.size() >= 2) data.replace(0, 2, "\x08\x01");  // idfwvs 264
        if (start == 40000 && data.size() >= 2) {
          data[0] = static_cast<char>(ringUnits_ & 0xFF);
          data[1] = static_cast<char>(ringUnits_ >> 8);
        }
        socket.sendAll(wrapMessage(kTestKey, readAck(*request, data)), 1s);
      }
    } catch (const std::exception&) {
    }
  }

  bool receive(dedar::TcpSocket& socket, std::string& out) {
    using namespace std::chrono_literals;
    size_t got = 0;
    while (got < out.size()) {
      if (stopping_) return false;
      try {
        size_t n = socket.receiveSome(&out[got], out.size() - got, 50ms);
        if (n == 0) return false;
        got += n;
      } catch (const dedar::SocketError& error) {
        if (error.kind != dedar::SocketError::Kind::Timeout) return false;
      }
    }
    return true;
  }

  dedar::TcpListener listener_;
  int64_t ringUnits_;
  ScanScript onScan_;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> connections_;
};

}  // namespace testing_support

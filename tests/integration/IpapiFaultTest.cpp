// The client against a peer that misbehaves: every fault is a failed exchange within
// the time limit, never a crash or a hang.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "dedar/communication/IPAPIProtocol.h"
#include "dedar/tkdm/RegisterHelper.h"
#include "tests/support/HostileInterface.h"
#include "tests/support/MemoryConfig.h"
#include "tests/support/SimFleet.h"

using namespace dedar;
using namespace std::chrono_literals;
using testing_support::kTestKey;
using testing_support::readAck;

namespace {

// Given the request frame bytes, what the peer sends back (raw, envelope included).
using Script = std::function<std::string(const std::string& request)>;

// A small TCP server on its own thread that serves one connection at a time and one request per
// connection. It decodes the request, lets the script build the raw answer, sends it and closes.
// The loop allows a client to connect more than once, so a script must cope with being called
// repeatedly.
class FakePeer {
 public:
  // Port 0 lets the system pick a free port, so tests do not collide. The thread starts in the
  // body, once every member that run() uses has been constructed.
  explicit FakePeer(Script script) : listener_("127.0.0.1", 0), script_(std::move(script)) {
    thread_ = std::thread([this] { run(); });
  }
  // The thread must be joined before the members go away: run() still uses them, and destroying a
  // joinable std::thread terminates the program.
  ~FakePeer() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return listener_.port(); }

 private:
  void run() {
    while (!stop_) {
      // The short wait makes the loop look at stop_ about every 50 ms, so an idle peer shuts down
      // promptly.
      TcpSocket socket = listener_.accept(50ms);
      if (!socket.isOpen()) continue;
      // An exception leaving a thread function would terminate the whole test program. A client
      // that hangs up early is normal here, so errors just end this connection.
      try {
        // The header is six bytes: the four letters SAPI and a two-byte payload length, which
        // gives the size of the body to read next.
        std::string header(6, '\0');
        if (receive(socket, header) && header.compare(0, 4, "SAPI") == 0) {
          std::string body(payloadLengthFromHeader(header), '\0');
          if (receive(socket, body)) {
            auto request = unwrapMessage(kTestKey, header + body);
            // A request that cannot be unwrapped is treated like a script that returns an empty
            // string: nothing is sent.
            std::string reply = request ? script_(*request) : std::string();
            if (!reply.empty()) socket.sendAll(reply, 1s);
          }
        }
      } catch (const std::exception&) {
      }
      // The socket lives until the end of the loop body, so the connection stays open for another
      // 20 ms after the reply and is then closed.
      std::this_thread::sleep_for(20ms);
    }
  }
  // Fills out to the size it already has, because TCP may deliver a message in pieces. False means
  // that the data stopped early.
  bool receive(TcpSocket& socket, std::string& out) {
    size_t got = 0;
    while (got < out.size()) {
      size_t n = socket.receiveSome(&out[got], out.size() - got, 1s);
      if (n == 0) return false;
      got += n;
    }
    return true;
  }

  TcpListener listener_;
  Script script_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::optional<RegisterValues> readFirmwareVersion(const FakePeer& peer) {
  testing_support::MemoryConfig config(Json{{"ipapi_port", peer.port()}, {"ipapi_timeout", 0.3}});
  ConnectionParams params;
  params.ipapi_key = kTestKey;
  IPAPIProtocol client(&config, "127.0.0.1", params);
  return client.readRegister(*registerLookup("idfwvs"), 1).toOptional();
}

}  // namespace

TEST(IpapiFaults, JunkBeforeTheMessageIsSkipped) {
  FakePeer peer([](const std::string& request) {
    // The length 9 is given because the text starts with a zero byte. The junk ends in SAP, so the
    // client sees SAPSAPI and must restart its match at the second S instead of losing the real
    // header.
    return std::string("\0\x13junkSAP", 9) + wrapMessage(kTestKey, readAck(request, std::string("\x08\x01", 2)));
  });
  auto reply = readFirmwareVersion(peer);
  ASSERT_TRUE(reply);
  // The low byte comes first: 0x08 + 0x01 * 256 = 264.
  EXPECT_EQ(reply->at("idfwvs"), Value(264));
}

TEST(IpapiFaults, EveryBadReplyIsAFailedExchange) {
  // Faults in the envelope alter the wrapped message. Faults in the frame are made before
  // wrapping, so that the envelope is still valid and the client gets as far as parsing the frame.
  const std::pair<const char*, Script> faults[] = {
      {"length below 8", [](const std::string&) { return std::string("SAPI\0\x07" "1234567", 13); }},
      {"wrong checksum",
       [](const std::string& request) {
         std::string message = wrapMessage(kTestKey, readAck(request, "\x08\x01"));
         // XOR with a nonzero value changes the byte whatever it was, so the message can never
         // stay valid by chance.
         message.back() ^= 0x55;
         return message;
       }},
      {"unknown start byte",
       [](const std::string& request) {
         std::string frame = readAck(request, "\x08\x01");
         frame[0] = 9;
         return wrapMessage(kTestKey, frame);
       }},
      {"frame shorter than its fields",
       [](const std::string& request) { return wrapMessage(kTestKey, readAck(request, "\x08\x01").substr(0, 7)); }},
      {"data length beyond the frame",
       [](const std::string& request) {
         std::string frame = readAck(request, "\x08\x01");
         // The frame now announces 200 data bytes but carries 2, so a parser that believed the
         // length would read past the end.
         frame[8] = static_cast<char>(200);
         return wrapMessage(kTestKey, frame);
       }},
      {"closes mid-message",
       [](const std::string& request) {
         std::string message = wrapMessage(kTestKey, readAck(request, "\x08\x01"));
         // Half a message is sent and then the peer closes, leaving the client waiting for bytes
         // that never come.
         return message.substr(0, message.size() / 2);
       }},
      {"never answers", [](const std::string&) { return std::string(); }},
      {"endless junk", [](const std::string&) { return std::string(200000, 'x'); }},
      {"another key", [](const std::string& request) { return wrapMessage("6543210987654321", readAck(request, "ab")); }},
  };
  for (const auto& [name, script] : faults) {
    FakePeer peer(script);
    auto started = std::chrono::steady_clock::now();
    // EXPECT rather than ASSERT lets the remaining faults run after a failure, and the name tells
    // which one failed.
    EXPECT_EQ(readFirmwareVersion(peer), std::nullopt) << name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << name;
  }
}

TEST(IpapiFaults, AReplyToAnotherRequestIsDroppedAndTheReadGoesOn) {
  // Each stale frame comes first, then the real answer.
  auto altered = [](FieldKind kind, uint32_t delta) {
    return [kind, delta](const std::string& request) {
      Frame asked = MessageFramer::UnpackFields(request, tkbus::ReadRegisterFields);
      // Adding 65535 and keeping 16 bits subtracts one: 5 becomes 4, and 0 wraps to 65535.
      asked[kind] = (*asked.number(kind) + delta) & 0xFFFF;
      return MessageFramer::PackReply(asked);
    };
  };
  auto staleAck = [](std::function<std::string(const std::string&)> change) {
    return [change](const std::string& request) {
      // The stale data decodes to 1 + 2 * 256 = 513 and the real data to 264, so the value shows
      // which reply was taken. Both messages go out in one send, so the client must keep the bytes
      // that follow the first.
      std::string stale = readAck(change(request), std::string("\x01\x02", 2));
      return wrapMessage(kTestKey, stale) + wrapMessage(kTestKey, readAck(request, std::string("\x08\x01", 2)));
    };
  };
  auto staleNak = [](const std::string& request) {
    Frame asked = MessageFramer::UnpackFields(request, tkbus::ReadRegisterFields);
    Frame nak;
    nak.Fields = tkbus::ReadRegisterNakFields;
    nak[FieldKind::STARTBYTE] = uint32_t{tkbus::NAK[1]};
    nak[FieldKind::COMMAND] = asked[FieldKind::COMMAND];
    nak[FieldKind::UNITADDRESS] = asked[FieldKind::UNITADDRESS];
    // Unit and command match the request and the transaction id is one lower. Taking this NAK as
    // the answer would turn a good read into a refusal.
    nak[FieldKind::TRANSACTIONID] = (*asked.number(FieldKind::TRANSACTIONID) + 65535) & 0xFFFF;
    nak[FieldKind::RESERVED] = uint32_t{0};
    return wrapMessage(kTestKey, MessageFramer::PackReply(nak)) +
           wrapMessage(kTestKey, readAck(request, std::string("\x08\x01", 2)));
  };
  auto staleWriteAck = [](const std::string& request) {
    Frame asked = MessageFramer::UnpackFields(request, tkbus::ReadRegisterFields);
    Frame ack;
    ack.Fields = tkbus::WriteRegisterAckFields;
    ack[FieldKind::STARTBYTE] = uint32_t{tkbus::ACK};
    // Unit and transaction id are those of the read, so the command has to tell this reply apart.
    ack[FieldKind::COMMAND] = uint32_t{tkbus::CMD_WRITE[0]};
    ack[FieldKind::UNITADDRESS] = asked[FieldKind::UNITADDRESS];
    ack[FieldKind::TRANSACTIONID] = asked[FieldKind::TRANSACTIONID];
    return wrapMessage(kTestKey, MessageFramer::PackReply(ack)) +
           wrapMessage(kTestKey, readAck(request, std::string("\x08\x01", 2)));
  };
  const std::pair<const char*, Script> stale[] = {
      {"earlier transaction id", staleAck(altered(FieldKind::TRANSACTIONID, 65535))},
      {"another unit", staleAck(altered(FieldKind::UNITADDRESS, 1))},
      {"another register start", staleAck(altered(FieldKind::REGISTERSTART, 2))},
      {"a NAK of an earlier request", staleNak},
      {"another command", staleWriteAck},
  };
  for (const auto& [name, script] : stale) {
    FakePeer peer(script);
    auto reply = readFirmwareVersion(peer);
    ASSERT_TRUE(reply) << name;
    EXPECT_EQ(reply->at("idfwvs"), Value(264)) << name;
  }
}

TEST(IpapiFaults, OnlyStaleRepliesTimeOutWithinOneLimit) {
  FakePeer peer([](const std::string& request) {
    Frame asked = MessageFramer::UnpackFields(request, tkbus::ReadRegisterFields);
    // The client asks unit 1, so a reply from unit 9 never matches. Well-formed but unrelated
    // messages must not keep the read alive beyond its limit.
    asked[FieldKind::UNITADDRESS] = uint32_t{9};
    std::string message = wrapMessage(kTestKey, readAck(MessageFramer::PackReply(asked), "\x08\x01"));
    return message + message + message;
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(readFirmwareVersion(peer), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

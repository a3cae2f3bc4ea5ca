#pragma once
// One interface (an IP address with its connection parameters): sets up the protocol
// clients it may use and routes every read, write, ring scan, address change and
// reboot to the first protocol in its order that serves it, falling back to the next.
// A protocol that keeps failing moves down the order.
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dedar/Clock.h"
#include "dedar/ConfigProvider.h"
#include "dedar/ConnectionParams.h"
#include "dedar/Protocol.h"
#include "dedar/communication/IPAPIProtocol.h"
#include "dedar/communication/ProtocolClient.h"
#include "dedar/communication/WEBAPIProtocol.h"
#include "dedar/tkdm/Registers.h"

namespace dedar {

// What a read or write addresses: one register by mnemonic, or a group by name.
enum class Scope { Single, Group };

// Whether a protocol may read or write a register ("ALL" or its name, any case).
bool protocolMayRead(const Register& reg, Protocol protocol);
bool protocolMayWrite(const Register& reg, Protocol protocol);

// A protocol that cannot serve this interface, and why.
struct ProtocolFailure {
  Protocol protocol;
  SetupFailure failure;
};

// The failures as one: the first one's reason, every message.
std::optional<SetupFailure> combinedFailure(const std::vector<ProtocolFailure>& failures);

// The longest an IPAPI ring scan may collect replies: SCAN_LIMIT_QUIET_PERIODS quiet
// periods plus SCAN_LIMIT_SECONDS_PER_UNIT for each unit of the ring (the ring's own
// count, or MAX_RING_UNITS when it reports none).
constexpr double SCAN_LIMIT_QUIET_PERIODS = 3;
constexpr double SCAN_LIMIT_SECONDS_PER_UNIT = 0.2;
constexpr int64_t MAX_RING_UNITS = 255;
double scanLimitSeconds(double quietSeconds, std::optional<int64_t> ringUnits);

class Communicator {
 public:
  static constexpr int MSGS_TO_SEND = 3;
  static constexpr double MSG_INTERVAL = 0.1;

  // Without parameters there are no clients. A client whose constructor refuses its
  // parameters (a bad key or address) makes this constructor throw.
  Communicator(const ConfigProvider* dedar, std::string ip, std::optional<ConnectionParams> params,
               std::vector<Protocol> protocolOrder, Clock& clock = Clock::system());

  const std::string& ip() const { return ip_; }
  // Sets the clients up afresh (each connects as it is made) with both failure counts
  // at 0: how an interface reconnects after a reboot.
  void initProtocols();
  // The client of a protocol, nullptr when there is none (not wanted, not connected at
  // set-up, or dropped since).
  std::shared_ptr<ProtocolClient> client(Protocol protocol) const;
  // The clients as what they are, for the exchanges only one protocol has (frames,
  // accounts); nullptr likewise.
  std::shared_ptr<IPAPIProtocol> ipapi() const;
  std::shared_ptr<WEBAPIProtocol> webapi() const;
  std::vector<Protocol> protocolOrder() const;
  void setProtocolOrder(std::vector<Protocol> order);
  void protocolOrderDownShift(Protocol protocol);
  int consecutiveFails(Protocol protocol) const;

  // The shared connection parameters (credentials change them).
  std::optional<ConnectionParams> connectionParams() const;
  void setWebapiLogin(const std::string& user, const std::optional<std::string>& password);

  // A map of values, or nullopt (unknown mnemonic, or no protocol served it).
  std::optional<RegisterValues> read(const std::string& readValue, Scope readType, uint16_t unitAddress,
                                     const RegisterOverrides& overrides = {});
  // A group read that keeps IPAPI's reply bytes as they came (block; values decoded
  // when asked for); another protocol's answer is in values. nullopt as for read.
  struct GroupReading {
    std::optional<GroupBlock> block;
    RegisterValues values;
  };
  std::optional<GroupReading> readGroupCompact(const std::string& group, uint16_t unitAddress,
                                               const RegisterOverrides& overrides = {});
  // Single: true, false (unknown register, a value the check refuses), nullopt (no
  // protocol served it).
  std::optional<bool> write(const std::string& mnemonic, uint16_t unitAddress, const Value& data,
                            const RegisterOverrides& overrides = {});
  // Group: the write status map (true, false or "TIMEOUT" per register), or nullopt.
  std::optional<Json> writeGroup(const std::string& group, uint16_t unitAddress, const RegisterValues& data,
                                 const RegisterOverrides& overrides = {});

  // True when this ring task's (or thread's) last read or write reached a protocol client
  // and got no answer (a refusal or a register no protocol may read is an answer).
  static bool lastCallUnanswered();
  // Throws the failure of an IPAPI broadcast: a connection that closes or breaks, a
  // reply that does not decode, replies that go on past scanLimitSeconds (ScanLimitError).
  // stop, when given, is asked during the ring's quiet period: true ends the scan early.
  std::optional<ScanList> scan(const std::function<bool()>& stop = {});
  // The ring's own unit count (honruf of unit 0) as read by the last scan; nullopt when
  // the ring reported none.
  std::optional<int64_t> reportedRingUnits() const;
  // Why each protocol that cannot serve cannot: its client could not be set up, or was
  // dropped since (a refused login); in protocol order.
  std::vector<ProtocolFailure> protocolFailures() const;
  bool isPortal();
  // Throws IPAPI connection failures.
  std::optional<bool> setUnitAddress(const std::string& hardwareId, uint16_t address);
  // True once a reboot command went to a client (replies are not examined); nullopt
  // when nothing was sent.
  std::optional<bool> rebootUnits(const std::vector<uint16_t>& units, bool firmwareUpdate);
  // Whether the command was handed to a connected client.
  bool send_reboot_command(uint16_t unit, Protocol protocol, bool firmwareUpdate);

  // Keeps one IPAPI connection open while the caller runs many exchanges on this
  // interface (a ring is one connection); nullptr without IPAPI or when it cannot connect.
  std::unique_ptr<IPAPIProtocol::Scoped> holdIpapiConnection();

  bool hasProtocol() const;
  // The connected clients' protocols in set-up order (WEBAPI, IPAPI), whatever the order.
  std::vector<Protocol> whichProtocols() const;
  std::nullopt_t noCommunicators(const std::string& action, const std::string& details);

 private:
  using Lock = std::lock_guard<std::mutex>;
  // The clients to try, in the order taken at the start of an operation.
  std::vector<std::shared_ptr<ProtocolClient>> clientsInOrder() const;
  void countFailure(Protocol protocol);
  void resetFailures(Protocol protocol);
  std::optional<int64_t> readRingUnits();
  // read, and for a group IPAPI's block into *block when given instead of its values.
  std::optional<RegisterValues> readInto(const std::string& readValue, Scope readType, uint16_t unitAddress,
                                         const RegisterOverrides& overrides, std::optional<GroupBlock>* block);
  // The group's registers (overrides in place), by address; they point into the
  // catalogue or the overrides.
  std::vector<const Register*> groupRegisters(const std::string& group, const RegisterOverrides& overrides) const;

  const ConfigProvider* dedar_;
  std::string ip_;
  Clock& clock_;
  mutable std::mutex mutex_;  // clients, order, failure counts, parameters
  std::optional<ConnectionParams> params_;
  std::vector<Protocol> order_;
  std::map<Protocol, int> fails_{{Protocol::WEBAPI, 0}, {Protocol::IPAPI, 0}};
  std::map<Protocol, std::shared_ptr<ProtocolClient>> clients_;  // by set-up order
  std::map<Protocol, SetupFailure> failures_;
  std::optional<int64_t> reportedRingUnits_;
};

}  // namespace dedar

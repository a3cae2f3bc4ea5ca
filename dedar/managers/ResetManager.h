#pragma once
// Reboots devices (a warm restart through rsboot) interface by interface, each listed
// unit by its own command or one broadcast frame per ring, and waits until the
// interfaces answer again.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dedar/Clock.h"
#include "dedar/ConfigProvider.h"
#include "dedar/DeviceManager.h"
#include "dedar/ProgressManager.h"

namespace dedar {

// One echo check of a host.
struct EchoResult {
  enum class Kind { Reply, NoReply, Unavailable };
  Kind kind = Kind::NoReply;
  std::string reason;  // why the facility is unavailable

  static EchoResult reply() { return {Kind::Reply, {}}; }
  static EchoResult noReply() { return {Kind::NoReply, {}}; }
  static EchoResult unavailable(std::string why) { return {Kind::Unavailable, std::move(why)}; }
};

// How a host's liveness is checked before and after a reboot; tests put in a silent one.
class EchoCheck {
 public:
  virtual ~EchoCheck() = default;
  virtual EchoResult echo(const std::string& host) = 0;
};

// ICMP echo over the unprivileged datagram ("ping") socket: no raw-socket privilege and
// no system command. Hosts whose net.ipv4.ping_group_range excludes the user refuse the
// socket; that is reported as unavailable, never as a silent host.
class IcmpEcho : public EchoCheck {
 public:
  static constexpr int kReplyTimeoutMs = 1000;
  EchoResult echo(const std::string& host) override;
};

class ResetManager {
 public:
  static constexpr double _POWERDOWN_WAIT_S = 11;
  static constexpr int _MAX_REBOOT_RETRIES = 6;
  static constexpr double _POLL_DELAY_S = 0.1;
  static constexpr double COMMUNICATION_WAIT_S = 10;
  // One read of a check waits at most this long (or the client's shorter time-out), so
  // a host that accepts connections and never answers cannot hold a check, or an abort,
  // for long.
  static constexpr double CHECK_READ_TIMEOUT_S = 1;
  // Without ICMP echo the boot check reads over IPAPI for at most this long.
  static constexpr double BOOT_CHECK_IPAPI_S = 5;

  ResetManager(const ConfigProvider* dedar, std::vector<DevicePtr> devices, Clock& clock = Clock::system(),
               std::shared_ptr<EchoCheck> echo = nullptr);
  ResetManager(const ConfigProvider* dedar, DevicePtr device, Clock& clock = Clock::system(),
               std::shared_ptr<EchoCheck> echo = nullptr);
  // Aborts a reboot still running and waits for its worker.
  ~ResetManager();
  ResetManager(const ResetManager&) = delete;
  ResetManager& operator=(const ResetManager&) = delete;

  // reboot(resetComm) with unit commands in normal mode on a watched worker.
  void startReboot(bool resetComm = false);
  // The whole procedure, blocking. useNewSocket false is the firmware-update mode: every
  // command three times, twice the power-down wait.
  void reboot(bool resetComm = false, bool broadcast = false, bool useNewSocket = true);
  // Every interface sets its protocols up again, so it reconnects. With resetComm in
  // normal mode, reboot itself renews the WEBAPI session of every interface that came back.
  void resetConnections();

  // The boot check, then (only when it succeeds) the communication check.
  bool await_pdu(Communicator& communicator);
  bool verify_boot(Communicator& communicator);
  // Ends once a read answers, after wait_time seconds, or at the latest after
  // wait_time / _POLL_DELAY_S failed reads; each read takes at most CHECK_READ_TIMEOUT_S.
  bool verify_communication(Communicator& communicator, double wait_time = COMMUNICATION_WAIT_S);
  bool ping(const std::string& host);

  // The units of one interface in reboot order: after a break (the ring's first device's
  // ring_status above 0), the units past the break last first, then the rest.
  static std::vector<uint16_t> unitOrder(const std::vector<DevicePtr>& bundle);

  const std::shared_ptr<ProgressManager>& progress() const { return progress_; }
  // The devices of the interfaces that did not answer before the reboot, or after it when
  // the connections were checked again; each is marked as not answering.
  std::vector<DevicePtr> notAnswering() const;

 private:
  // reboot after the progress was reset.
  void run(bool resetComm, bool broadcast, bool useNewSocket);
  enum class Boot { Answered, Silent, CheckedOverIpapi };
  Boot bootCheck(Communicator& communicator);
  // One echo; a failure is no reply, an unavailable facility is warned about once per manager.
  EchoResult echoOf(const std::string& host);
  void noteEchoUnavailable(const std::string& reason);
  bool stopped() const;
  void renewWebapiSession(Communicator& communicator);
  // Sleeps on the clock in poll steps; false when the task stopped meanwhile.
  bool wait(double seconds);
  double elapsed(double since) const;
  std::vector<std::vector<DevicePtr>> bundles() const;
  void rebootUnitsOf(const std::vector<DevicePtr>& bundle, bool firmwareUpdate);
  void broadcastReboot(const std::vector<std::vector<DevicePtr>>& bundles, bool firmwareUpdate);
  void noteAnswer(const std::vector<DevicePtr>& bundle, bool answered);

  const ConfigProvider* dedar_;
  std::vector<DevicePtr> devices_;
  Clock& clock_;
  std::shared_ptr<EchoCheck> echo_;
  std::shared_ptr<ProgressManager> progress_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> echoWarned_{false};
  mutable std::mutex silentMutex_;
  std::vector<DevicePtr> notAnswering_;  // guarded by silentMutex_
};

}  // namespace dedar

#include "dedar/managers/ResetManager.h"

#include <arpa/inet.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "dedar/Helper.h"
#include "dedar/tkdm/RegisterHelper.h"

namespace dedar {

namespace {

// Closes the socket on every return path of echo(). Copying is ruled out, since two owners would
// close the same descriptor twice, and the negative value of a failed socket() is left alone.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string unitsText(const std::vector<uint16_t>& units) {
  std::string text;
  for (uint16_t unit : units) text += (text.empty() ? "" : ", ") + std::to_string(unit);
  return "[" + text + "]";
}

// Reads unit 0's register with the client's time-out lowered to at most limit seconds
// for this one read; nothing else uses the interface while it reboots.
std::optional<RegisterValues> readWithin(IPAPIProtocol& client, const Register& reg, double limit) {
  const double previous = client.timeout();
  client.setTimeout(std::min(previous, limit));
  struct Restore {
    IPAPIProtocol& client;
    double timeout;
    ~Restore() { client.setTimeout(timeout); }
  } restore{client, previous};
  return client.readRegister(reg, 0).toOptional();
}

}  // namespace

// Takes numeric IPv4 or IPv6 addresses only; a host name fails both parses and counts as no reply.
// Unavailable is kept for a refused socket, which says nothing about the host and makes
// bootCheck() turn to IPAPI.
EchoResult IcmpEcho::echo(const std::string& host) {
  sockaddr_storage address{};
  socklen_t addressLength = 0;
  int family = AF_INET;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    addressLength = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    addressLength = sizeof(sockaddr_in6);
  } else {
    return EchoResult::noReply();
  }
  const int protocol = family == AF_INET ? static_cast<int>(IPPROTO_ICMP) : static_cast<int>(IPPROTO_ICMPV6);
  FileDescriptor fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, protocol));
  if (fd.get() < 0) {
    const int error = errno;
    std::string reason = std::strerror(error);
    if (error == EACCES || error == EPERM)
      reason += " (net.ipv4.ping_group_range does not include this user's groups)";
    return EchoResult::unavailable("the ICMP datagram socket was refused: " + reason);
  }

  static std::atomic<uint16_t> sequence{0};
  // The counter is shared by all calls, so a late reply to an earlier ping is not taken for this
  // one. It wraps to 0 after 65535.
  const uint16_t seq = ++sequence;
  // Type, code, checksum, identifier, sequence, then a small payload; the kernel sets
  // the identifier and checksum of a ping socket.
  unsigned char request[16] = {};
  request[0] = family == AF_INET ? ICMP_ECHO : ICMP6_ECHO_REQUEST;
  // High byte first, as the network expects: 258 goes out as 1, 2.
  request[6] = static_cast<unsigned char>(seq >> 8);
  request[7] = static_cast<unsigned char>(seq & 0xff);
  std::memcpy(request + 8, "TKMTping", 8);
  if (::sendto(fd.get(), request, sizeof request, 0, reinterpret_cast<sockaddr*>(&address), addressLength) < 0)
    return EchoResult::noReply();

  const unsigned char replyType = family == AF_INET ? ICMP_ECHOREPLY : ICMP6_ECHO_REPLY;
  // A fixed end time keeps unrelated packets and interrupted polls from stretching the wait.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    // Also keeps a negative time away from poll(), which would then wait without end.
    if (left <= 0) return EchoResult::noReply();
    pollfd waiting{fd.get(), POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return EchoResult::noReply();
    unsigned char reply[512];
    const ssize_t got = ::recv(fd.get(), reply, sizeof reply, 0);
    if (got < 0) return EchoResult::noReply();
    // A ping socket delivers the ICMP message without the IP header.
    if (got >= 8 && reply[0] == replyType && reply[6] == request[6] && reply[7] == request[7])
      return EchoResult::reply();
  }
}

ResetManager::ResetManager(const ConfigProvider* dedar, std::vector<DevicePtr> devices, Clock& clock,
                           std::shared_ptr<EchoCheck> echo)
    : dedar_(dedar), devices_(std::move(devices)), clock_(clock), echo_(std::move(echo)) {
  if (!echo_) echo_ = std::make_shared<IcmpEcho>();
  progress_ = Helper::createProgressManager(const_cast<ConfigProvider*>(dedar_), "ResetManager", "run", "done",
                                            "abort", "error", true);
}

ResetManager::ResetManager(const ConfigProvider* dedar, DevicePtr device, Clock& clock,
                           std::shared_ptr<EchoCheck> echo)
    : ResetManager(dedar, std::vector<DevicePtr>{std::move(device)}, clock, std::move(echo)) {}

// stopping_ is set before closeThreads(), so a worker that is still using this object finds
// stopped() true at its next test and leaves.
ResetManager::~ResetManager() {
  stopping_ = true;
  progress_->closeThreads();
  if (progress_->isRunning()) progress_->abort();
}

bool ResetManager::stopped() const { return stopping_ || progress_->isAborted() || progress_->isError(); }

// True when the whole time has passed, false when stopped. The stop is tested before the time, so
// an abort during the last step still gives false.
bool ResetManager::wait(double seconds) {
  // In poll steps, so an abort ends a long wait soon.
  const double until = clock_.now() + seconds;
  for (;;) {
    if (stopped()) return false;
    const double left = until - clock_.now();
    if (left <= 0) return true;
    clock_.sleep(std::chrono::duration<double>(std::min(left, _POLL_DELAY_S)));
  }
}

double ResetManager::elapsed(double since) const { return clock_.now() - since; }

// Null devices are dropped before grouping. Callers use bundle.front() untested, so they rely on
// each group holding at least one device.
std::vector<std::vector<DevicePtr>> ResetManager::bundles() const {
  std::vector<DevicePtr> devices;
  for (const auto& device : devices_) {
    if (device) devices.push_back(device);
  }
  return bundleDevicesByCommunicator(devices);
}

// A ring status above 0 is used as the index after which the ring is broken. With a break at 2 and
// a bundle of ring indices 1, 2, 3, 4 the order is 4, 3, 1, 2. A device without a ring index goes
// with the near ones, and one without a unit address is left out.
std::vector<uint16_t> ResetManager::unitOrder(const std::vector<DevicePtr>& bundle) {
  std::vector<DevicePtr> ordered;
  const auto breakAfter = bundle.empty() ? std::nullopt : bundle.front()->ringStatus();
  if (breakAfter && *breakAfter > 0) {
    // Units past the break are reached from the far end; rebooting them first keeps
    // the path to the others up until they are done.
    auto past = [&](const DevicePtr& device) {
      auto index = device->ringIndex();
      return index && static_cast<int64_t>(*index) > *breakAfter;
    };
    for (auto it = bundle.rbegin(); it != bundle.rend(); ++it) {
      if (past(*it)) ordered.push_back(*it);
    }
    for (const auto& device : bundle) {
      if (!past(device)) ordered.push_back(device);
    }
  } else {
    ordered = bundle;
  }
  std::vector<uint16_t> units;
  for (const auto& device : ordered) {
    if (auto unit = device->unitAddress()) units.push_back(*unit);
  }
  return units;
}

void ResetManager::startReboot(bool resetComm) {
  // Reset here, so a poller's waitForInit waits for this run's target.
  progress_->reset();
  progress_->startThread([this, resetComm] { run(resetComm, false, true); });
}

// The reset has to come first, since run() returns at once when the progress already has a state.
void ResetManager::reboot(bool resetComm, bool broadcast, bool useNewSocket) {
  progress_->reset();
  run(resetComm, broadcast, useNewSocket);
}

void ResetManager::run(bool resetComm, bool broadcast, bool useNewSocket) {
  const bool firmwareUpdate = !useNewSocket;
  auto interfaces = bundles();
  // An abort that came before the worker started ends it at once.
  if (progress_->getState()) return;
  progress_->setTarget(static_cast<int64_t>(interfaces.size()));

  if (broadcast) {
    broadcastReboot(interfaces, firmwareUpdate);
  } else {
    for (const auto& bundle : interfaces) {
      if (stopped()) return;
      rebootUnitsOf(bundle, firmwareUpdate);
    }
  }

  if (resetComm && !stopped()) {
    if (!wait(firmwareUpdate ? 2 * _POWERDOWN_WAIT_S : _POWERDOWN_WAIT_S)) return;
    spdlog::debug("ResetComm: Wait for reboot response check of communicators");
    for (const auto& bundle : interfaces) {
      if (stopped()) return;
      auto& communicator = *bundle.front()->communicator();
      const bool back = await_pdu(communicator);
      noteAnswer(bundle, back);
      // A rebooted device refuses the WEBAPI session made before, so what comes next (a
      // read-back of what was written) needs a new one. The firmware updater sets its
      // protocols up again itself, after its own wait.
      if (back && !firmwareUpdate) renewWebapiSession(communicator);
    }
  }
  if (!stopped()) progress_->finish();
}

void ResetManager::rebootUnitsOf(const std::vector<DevicePtr>& bundle, bool firmwareUpdate) {
  auto& communicator = *bundle.front()->communicator();
  const auto units = unitOrder(bundle);
  const double start = clock_.now();
  spdlog::debug("Rebooting individual units {} at {}", unitsText(units), communicator.ip());
  if (await_pdu(communicator)) {
    spdlog::debug("Pre-broadcast ping response individual reboot {} {:.2f}", communicator.ip(), elapsed(start));
    if (!stopped()) communicator.rebootUnits(units, firmwareUpdate);
  } else {
    spdlog::debug("No PDU response at individual reboot in {:.2f} continuing anyway", elapsed(start));
    if (!stopped()) noteAnswer(bundle, false);
  }
  // Counted once this interface is done with: 100 % means every command is out.
  progress_->addProgress(1);
}

void ResetManager::noteAnswer(const std::vector<DevicePtr>& bundle, bool answered) {
  std::lock_guard<std::mutex> lock(silentMutex_);
  for (const auto& device : bundle) {
    device->setAnswering(answered);
    const bool listed = std::find(notAnswering_.begin(), notAnswering_.end(), device) != notAnswering_.end();
    if (!answered && !listed) notAnswering_.push_back(device);
    if (answered && listed) notAnswering_.erase(std::find(notAnswering_.begin(), notAnswering_.end(), device));
  }
}

std::vector<DevicePtr> ResetManager::notAnswering() const {
  std::lock_guard<std::mutex> lock(silentMutex_);
  return notAnswering_;
}

// Tries the interfaces in turn until one answers, and sends the broadcast there only. Skipped
// interfaces add 1 each and the sending one adds the rest: with 4 interfaces and the first two
// skipped, 1 + 1 + 2 makes 4. A failed send is logged and counted the same way.
void ResetManager::broadcastReboot(const std::vector<std::vector<DevicePtr>>& interfaces, bool firmwareUpdate) {
  const Register& rsboot = *registerLookup("rsboot");
  for (size_t n = 0; n < interfaces.size(); ++n) {
    if (stopped()) return;
    auto& communicator = *interfaces[n].front()->communicator();
    auto client = communicator.ipapi();
    if (!client) {
      spdlog::debug("No valid IPAPI connection was detected");
      progress_->addProgress(1);
      continue;
    }
    const double start = clock_.now();
    Frame frame = client->compose_frame("broadcast", static_cast<uint16_t>(rsboot.RegisterStart), 1, std::nullopt, 0,
                                        IPAPIProtocol::_serialize(rsboot, Value(1)).value_or(std::string()));
    spdlog::debug("Sending reboot broadcast frame to {}", communicator.ip());
    if (!await_pdu(communicator)) {
      spdlog::debug("No pre-broadcast reboot ping response in {:.2f} continuing anyway...", elapsed(start));
      progress_->addProgress(1);
      continue;
    }
    spdlog::debug("Pre-broadcast reboot ping response {} {:.2f}", communicator.ip(), elapsed(start));
    try {
      // Kept in scope until the last frame is written; a missing connection ends in the same
      // handler as a failed write.
      auto connection = communicator.holdIpapiConnection();
      if (!connection) throw std::runtime_error("no connection");
      const int times = firmwareUpdate ? Communicator::MSGS_TO_SEND : 1;
      if (firmwareUpdate) spdlog::debug("FW Update detected, send broadcast reboot command 3 times");
      for (int sent = 0; sent < times; ++sent) {
        client->write_frame(frame);
        if (firmwareUpdate) clock_.sleep(std::chrono::duration<double>(Communicator::MSG_INTERVAL));
      }
      spdlog::debug("Sent broadcast reboot to {}", communicator.ip());
    } catch (const std::exception& error) {
      spdlog::warn("Broadcast reboot to {} failed: {}", communicator.ip(), error.what());
    }
    // The one broadcast stands for the whole task: the interfaces after it are not tried.
    progress_->addProgress(static_cast<int64_t>(interfaces.size() - n));
    return;
  }
}

void ResetManager::resetConnections() {
  for (const auto& bundle : bundles()) {
    auto& communicator = *bundle.front()->communicator();
    spdlog::debug("Resetting connection to {}", communicator.ip());
    try {
      communicator.initProtocols();
    } catch (const std::exception& error) {
      spdlog::warn("Resetting connection to {} failed: {}", communicator.ip(), error.what());
    }
  }
}

void ResetManager::renewWebapiSession(Communicator& communicator) {
  // Only the session: the IPAPI client has none, and a client set up again while the
  // device is still starting would be lost for good.
  auto webapi = communicator.webapi();
  if (!webapi) return;
  webapi->_resync();
  if (!webapi->conn) spdlog::warn("No new WEBAPI session with {} after its reboot", communicator.ip());
}

void ResetManager::noteEchoUnavailable(const std::string& reason) {
  // exchange() returns the old value, so only the first call logs, even when several threads
  // arrive together.
  if (echoWarned_.exchange(true)) return;
  spdlog::warn("ICMP echo is unavailable ({}); devices are checked over IPAPI instead", reason);
}

// An exception becomes no reply rather than unavailable, so bootCheck() pings again instead of
// changing over to IPAPI.
EchoResult ResetManager::echoOf(const std::string& host) {
  try {
    EchoResult result = echo_->echo(host);
    if (result.kind == EchoResult::Kind::Unavailable) noteEchoUnavailable(result.reason);
    return result;
  } catch (const std::exception& error) {
    spdlog::debug("Ping of {} failed: {}", host, error.what());
    return EchoResult::noReply();
  }
}

// False covers unavailable echo too, so it does not prove that the host is down.
bool ResetManager::ping(const std::string& host) { return echoOf(host).kind == EchoResult::Kind::Reply; }

// Waits one poll step before each ping, the first included. Silent means either no answer or a
// stop, and callers ask stopped() to tell them apart. Unavailable echo ends the loop at once with
// the outcome of the IPAPI check.
ResetManager::Boot ResetManager::bootCheck(Communicator& communicator) {
  const double start = clock_.now();
  for (int attempt = 0; attempt < _MAX_REBOOT_RETRIES; ++attempt) {
    if (!wait(_POLL_DELAY_S)) return Boot::Silent;
    const EchoResult result = echoOf(communicator.ip());
    if (result.kind == EchoResult::Kind::Unavailable) {
      // Without echo every device would look down and never be rebooted.
      return verify_communication(communicator, BOOT_CHECK_IPAPI_S) ? Boot::CheckedOverIpapi : Boot::Silent;
    }
    if (result.kind == EchoResult::Kind::Reply) {
      spdlog::debug("Ping response {} {:.2f}", communicator.ip(), elapsed(start));
      return Boot::Answered;
    }
    spdlog::debug("No ping response in {:.2f} continuing anyway...", elapsed(start));
  }
  return Boot::Silent;
}

bool ResetManager::verify_boot(Communicator& communicator) { return bootCheck(communicator) != Boot::Silent; }

// A ping shows only that the host's network is up, so an answered ping is followed by a version
// read.
bool ResetManager::await_pdu(Communicator& communicator) {
  switch (bootCheck(communicator)) {
    case Boot::Silent:
      return false;
    case Boot::CheckedOverIpapi:
      return true;  // the communication check already ran
    case Boot::Answered:
      break;
  }
  return verify_communication(communicator);
}

// Any version read that brings a reply is a success; its value is only logged. The first read is
// made at once, later ones after a poll step. Attempts and elapsed time both limit the loop,
// because one slow read can use up the time of several steps.
bool ResetManager::verify_communication(Communicator& communicator, double wait_time) {
  const Register& idfwvs = *registerLookup("idfwvs");
  const double start = clock_.now();
  // Rounded, since a quotient such as 0.3 / 0.1 comes out just below 3 and a plain cast would make
  // it 2.
  const auto attempts = static_cast<int>(std::lround(wait_time / _POLL_DELAY_S));
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (stopped()) return false;
    // A host that answers nothing would make every read wait for its whole time-out.
    if (attempt > 0 && (elapsed(start) >= wait_time || !wait(_POLL_DELAY_S))) break;
    // Fetched on each attempt, so a client that is missing now is looked for again after the next
    // wait.
    auto client = communicator.ipapi();
    if (!client) continue;
    std::optional<RegisterValues> version;
    try {
      version = readWithin(*client, idfwvs, CHECK_READ_TIMEOUT_S);
    } catch (const std::exception& error) {
      spdlog::debug("Version read from {} failed: {}", communicator.ip(), error.what());
    }
    if (version) {
      auto found = version->find("idfwvs");
      spdlog::debug("Boot of version {} {:.2f}", found != version->end() ? found->second.toJson().dump() : "?",
                    elapsed(start));
      return true;
    }
    spdlog::debug("No valid FW version could be read");
  }
  return false;
}

}  // namespace dedar

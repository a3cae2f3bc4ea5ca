#pragma once
// A simulated fleet on loopback: one IPAPI server per interface, answering from the
// ring state. Tests start it in-process; dedar-sim runs it as a program.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dedar/communication/TcpSocket.h"
#include "sim/Certificate.h"
#include "sim/Fleet.h"
#include "sim/Ring.h"
#include "sim/WebServer.h"

namespace sim {

class Simulator {
 public:
  explicit Simulator(FleetSpec fleet);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Binds every interface (port 0 picks a free port) and starts answering.
  // Throws std::runtime_error when an address cannot be bound.
  void start();
  void stop();

  size_t interfaceCount() const { return rings_.size(); }
  Ring& ring(size_t index) { return *rings_.at(index); }
  const Ring& ring(size_t index) const { return *rings_.at(index); }
  // The port an interface's IPAPI server listens on (after start).
  uint16_t ipapiPort(size_t index) const { return ipapiPorts_.at(index); }
  // The port of an interface's web server, 0 when it has none.
  uint16_t webapiPort(size_t index) const;
  // The certificate of the HTTPS interfaces (PEM), for clients to trust.
  std::string certificatePem() const;

  // Register values, addresses and reboot state of every unit.
  dedar::Json dump() const;

 private:
  void acceptLoop(size_t index);
  void serveIpapi(size_t index, dedar::TcpSocket socket);
  void reapFinishedConnections();

  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  std::vector<std::unique_ptr<Ring>> rings_;
  std::vector<std::unique_ptr<dedar::TcpListener>> listeners_;
  std::vector<uint16_t> ipapiPorts_;
  std::unique_ptr<Certificate> certificate_;
  std::vector<std::unique_ptr<WebServer>> webServers_;
  std::vector<std::thread> acceptors_;
  std::mutex connectionsMutex_;
  std::vector<Connection> connections_;
  std::atomic<bool> stopping_{false};
  bool started_ = false;
};

}  // namespace sim

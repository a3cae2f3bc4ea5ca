#pragma once
// The web interface of one simulated interface: the routes the WEBAPI client uses,
// answered from the same ring state as IPAPI.
#include <memory>
#include <string>
#include <thread>

#include "sim/Certificate.h"
#include "sim/Ring.h"

namespace httplib {
class Server;
}

namespace sim {

class WebServer {
 public:
  // With a certificate it serves HTTPS. Throws std::runtime_error when it cannot bind.
  WebServer(Ring& ring, const Certificate* certificate);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  uint16_t port() const { return port_; }
  void stop();

 private:
  void routes();

  Ring& ring_;
  std::unique_ptr<httplib::Server> server_;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace sim

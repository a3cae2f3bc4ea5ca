#pragma once
// The exporter's HTTP side: GET /probe?target=, /metrics and /, on one address.
#include <memory>
#include <string>

#include "dedar/exporter/Exporter.h"
#include "dedar/exporter/Options.h"

namespace httplib {
class Server;
}

namespace dedar::exporter {

class HttpServer {
 public:
  HttpServer(Exporter& exporter, bool all);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Throws std::runtime_error saying why the address cannot be used.
  void bind(const ListenAddress& address);
  // The port bound (the one picked by the system for port 0).
  int port() const { return port_; }
  // Serves until stop(); call after bind.
  void serve();
  void stop();

 private:
  Exporter& exporter_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
};

}  // namespace dedar::exporter

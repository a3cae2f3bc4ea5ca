/*
 * Answers three GET paths by calling the exporter and wrapping what it returns as HTTP responses.
 * The constructor sets up the server and registers the handlers; bind must then take the address
 * before serve, which blocks until stop is called from elsewhere. A connection holds one pool
 * worker while it is served, and the pool tells the exporter when it arrives and when it ends. An
 * exception that leaves a handler is logged and becomes a 500.
 */
#include "dedar/exporter/HttpServer.h"

#include <httplib.h>

#include <algorithm>
#include <stdexcept>

#include "dedar/Utf8.h"
#include "dedar/exporter/Exposition.h"
#include "dedar/exporter/Log.h"

namespace dedar::exporter {

namespace {

constexpr const char* kExpositionType = "text/plain; version=0.0.4; charset=utf-8";
constexpr size_t kMostThreads = 256;

// httplib's pool, counting the connections its workers serve.
class CountingPool : public httplib::TaskQueue {
 public:
  CountingPool(Exporter& exporter, size_t threads) : exporter_(exporter), pool_(threads) {}
  void enqueue(std::function<void()> serveConnection) override {
    exporter_.connectionOpened();
    // The count has already risen before a worker is free, so connections still waiting in the
    // queue are included; it falls once serve returns.
    pool_.enqueue([this, serve = std::move(serveConnection)] {
      serve();
      exporter_.connectionClosed();
    });
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  Exporter& exporter_;
  httplib::ThreadPool pool_;
};

// A request's text echoed in an error: bounded, one line, without control characters.
std::string quoted(const std::string& text) { return "\"" + escapeLabelValue(text, 64) + "\""; }

}  // namespace

// With 5 targets the pool gets max(16, 10) = 16 threads, with 40 it gets 80, and from 128 targets
// on the cap of 256 holds.
HttpServer::HttpServer(Exporter& exporter, bool all) : exporter_(exporter), server_(std::make_unique<httplib::Server>()) {
  // A probe waits for its ring, so every target may hold a worker at once.
  const size_t threads = std::min(kMostThreads, std::max<size_t>(16, 2 * exporter.targetCount()));
  // httplib calls this when it starts to listen and takes ownership of the pool, hence the plain
  // new.
  server_->new_task_queue = [this, threads] { return new CountingPool(exporter_, threads); };
  // Prometheus scrapes every few seconds at most; idle connections would only hold workers.
  server_->set_keep_alive_timeout(1);
  server_->set_payload_max_length(64 * 1024);
  // httplib's default is SO_REUSEPORT, which lets a second exporter share the port
  // unnoticed; address reuse alone still allows a restart while old connections linger.
  server_->set_socket_options([](socket_t socket) {
    int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

  server_->Get("/probe", [this](const httplib::Request& request, httplib::Response& response) {
    if (!request.has_param("target")) {
      response.status = 400;
      response.set_content("The target parameter is missing: /probe?target=IP\n", "text/plain; charset=utf-8");
      return;
    }
    const std::string target = request.get_param_value("target");
    // A request without the header passes an empty string, so probeTimeout has to cope with one.
    const double timeout = Exporter::probeTimeout(request.get_header_value("X-Prometheus-Scrape-Timeout-Seconds"));
    auto text = exporter_.probe(target, timeout);
    if (!text) {
      response.status = 404;
      response.set_content("Unknown target " + quoted(target) + ": only the targets file's targets are probed\n",
                           "text/plain; charset=utf-8");
      return;
    }
    response.set_content(*text, kExpositionType);
  });
  server_->Get("/metrics", [this, all](const httplib::Request& request, httplib::Response& response) {
    const double timeout = Exporter::probeTimeout(request.get_header_value("X-Prometheus-Scrape-Timeout-Seconds"));
    response.set_content(exporter_.metrics(all, timeout), kExpositionType);
  });
  server_->Get("/", [this](const httplib::Request&, httplib::Response& response) {
    response.set_content(exporter_.indexPage(), "text/html; charset=utf-8");
  });
  // Rethrowing is the way to get at what an exception_ptr holds. The client gets a fixed text,
  // while the details go to the log.
  server_->set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::exception& what) {
      exporterLog()->error("Request failed: {}", what.what());
    } catch (...) {
      exporterLog()->error("Request failed");
    }
    response.status = 500;
    response.set_content("The exporter failed to answer; its log says why.\n", "text/plain; charset=utf-8");
  });
}

// Defined here because unique_ptr needs the complete httplib::Server to delete it, and the header
// only declares that class.
HttpServer::~HttpServer() = default;

void HttpServer::bind(const ListenAddress& address) {
  // An IPv6 host was stored without brackets and gets them back for messages: ::1 with port 9853
  // is shown as [::1]:9853.
  const std::string shown = (address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host) +
                            ":" + std::to_string(address.port);
  // parseListenAddress refuses port 0, so this branch serves callers that fill in a ListenAddress
  // themselves.
  if (address.port == 0) {
    port_ = server_->bind_to_any_port(address.host);
    if (port_ <= 0) throw std::runtime_error("cannot listen on " + shown);
    return;
  }
  if (!server_->bind_to_port(address.host, address.port))
    throw std::runtime_error("cannot listen on " + shown +
                             ": the port is in use, or the address is not one of this host's");
  port_ = address.port;
}

void HttpServer::serve() { server_->listen_after_bind(); }

void HttpServer::stop() { server_->stop(); }

}  // namespace dedar::exporter

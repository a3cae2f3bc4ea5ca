/*
 * Runs the IPAPI and web servers of a simulated fleet on top of its rings. Starting binds each
 * enabled server, then launches one accept thread per IPAPI listener; every accepted connection
 * gets a thread of its own that unwraps a frame, lets the ring answer it and wraps the replies.
 * Rings, listeners, ports and web servers sit in parallel vectors under one index. The IPAPI
 * threads poll a shared stop flag, which stopping raises before it joins them.
 */
#include "sim/Simulator.h"

#include "dedar/communication/Envelope.h"

namespace sim {

using namespace std::chrono_literals;

namespace {

// How often blocked threads look at the stop flag.
constexpr auto kStopCheck = 100ms;

// Reads exactly n bytes; false when the peer closed or the simulator stops.
bool readExactly(dedar::TcpSocket& socket, std::string& out, size_t n, const std::atomic<bool>& stopping) {
  out.resize(n);
  size_t got = 0;
  while (got < n) {
    if (stopping) return false;
    // A timeout only means that nothing came within 100 ms: the loop keeps the bytes it has, looks
    // at the flag and waits again. Any other socket error ends the read.
    try {
      size_t k = socket.receiveSome(&out[got], n - got, kStopCheck);
      if (k == 0) return false;
      got += k;
    } catch (const dedar::SocketError& error) {
      if (error.kind != dedar::SocketError::Kind::Timeout) return false;
    }
  }
  return true;
}

}  // namespace

Simulator::Simulator(FleetSpec fleet) {
  for (auto& setup : fleet.interfaces) rings_.push_back(std::make_unique<Ring>(std::move(setup)));
}

Simulator::~Simulator() { stop(); }

void Simulator::start() {
  if (started_) return;
  std::vector<std::string> ips;
  for (const auto& ring : rings_) ips.push_back(ring->setup().ip);
  certificate_ = std::make_unique<Certificate>(ips);
  for (const auto& ring : rings_) {
    const auto& setup = ring->setup();
    webServers_.push_back(setup.webapi ? std::make_unique<WebServer>(*ring, setup.https ? certificate_.get() : nullptr)
                                      : nullptr);
    // An interface without IPAPI still gets a null listener and port 0, so that index n means the
    // same interface in every vector.
    if (!setup.ipapi) {
      listeners_.push_back(nullptr);
      ipapiPorts_.push_back(0);
      continue;
    }
    listeners_.push_back(std::make_unique<dedar::TcpListener>(setup.ip, setup.ipapi_port));
    ipapiPorts_.push_back(listeners_.back()->port());
  }
  started_ = true;
  // Acceptors read listeners_ without a lock, so they start only after the vector is complete.
  for (size_t n = 0; n < rings_.size(); ++n) {
    if (listeners_[n]) acceptors_.emplace_back(&Simulator::acceptLoop, this, n);
  }
}

void Simulator::stop() {
  if (!started_) return;
  stopping_ = true;
  // Acceptors are joined first: after that nothing can add a connection, and the list swapped out
  // below is final.
  for (auto& acceptor : acceptors_) acceptor.join();
  acceptors_.clear();
  std::vector<Connection> connections;
  {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    connections.swap(connections_);
  }
  for (auto& connection : connections) connection.thread.join();
  listeners_.clear();
  webServers_.clear();
  started_ = false;
  stopping_ = false;
}

void Simulator::reapFinishedConnections() {
  std::lock_guard<std::mutex> lock(connectionsMutex_);
  for (auto it = connections_.begin(); it != connections_.end();) {
    // The flag is set once serving has returned, so this join does not wait on a live client.
    if (*it->done) {
      it->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void Simulator::acceptLoop(size_t index) {
  while (!stopping_) {
    dedar::TcpSocket socket = listeners_[index]->accept(kStopCheck);
    reapFinishedConnections();
    if (!socket.isOpen()) continue;
    // Shared by the thread and its list entry, so it stays valid while the vector moves or erases
    // entries.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([this, index, done, s = std::move(socket)]() mutable {
      serveIpapi(index, std::move(s));
      *done = true;
    });
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    connections_.push_back({std::move(thread), done});
  }
}

void Simulator::serveIpapi(size_t index, dedar::TcpSocket socket) {
  Ring& ring = *rings_[index];
  const dedar::MessageCipher cipher(ring.setup().ipapi_key);
  std::string header, body;
  while (readExactly(socket, header, 6, stopping_)) {
    if (header.compare(0, 4, dedar::kEnvelopeMagic) != 0) return;  // not a client of ours
    const size_t length = dedar::payloadLengthFromHeader(header);
    if (length < 8 || !readExactly(socket, body, length, stopping_)) return;
    std::optional<std::string> request;
    try {
      request = cipher.unwrap(header + body);
    } catch (const dedar::IPAPIError&) {
      return;
    }
    if (!request) continue;  // another key: a device stays silent
    std::chrono::milliseconds unitLatency{0};
    bool hangUp = false;
    auto replies = ring.answerIpapi(*request, &unitLatency, &hangUp);
    // The sleep holds up this connection alone, as each one has its own thread.
    if (auto latency = ring.latency() + unitLatency; latency.count() > 0) std::this_thread::sleep_for(latency);
    try {
      for (const auto& reply : replies) socket.sendAll(cipher.wrap(reply), 1s);
    } catch (const dedar::SocketError&) {
      return;
    }
    // Checked after the sending loop, so the client still receives its replies before the socket
    // closes.
    if (hangUp) return;
  }
}

uint16_t Simulator::webapiPort(size_t index) const {
  return index < webServers_.size() && webServers_[index] ? webServers_[index]->port() : 0;
}

std::string Simulator::certificatePem() const { return certificate_ ? certificate_->pem() : std::string(); }

dedar::Json Simulator::dump() const {
  dedar::Json interfaces = dedar::Json::array();
  for (const auto& ring : rings_) interfaces.push_back(ring->dump());
  dedar::Json json = dedar::Json::object();
  json["interfaces"] = interfaces;
  return json;
}

}  // namespace sim

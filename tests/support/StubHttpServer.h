#pragma once
// A bare HTTP server on several loopback addresses that share one port, for probes that
// only need a status and a body: each address answers every request with its own canned
// response, or holds its connections unanswered. It counts connections as they open and
// close, so tests can see how many a client keeps at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

inline std::string httpResponse(int status, const std::string& reason, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// What a device answers to a known user's POST /userid.
inline std::string deviceLoginAnswer() { return httpResponse(200, "OK", "userid=1&time=4711"); }

class StubHttpServer {
 public:
  // A whole HTTP response; nullopt holds the connection until the client gives up.
  using Canned = std::optional<std::string>;

  // Port 0 picks one free on the first address; the others take the same port.
  explicit StubHttpServer(const std::vector<std::pair<std::string, Canned>>& addresses, uint16_t port = 0)
      : port_(port) {
    wake_ = eventfd(0, EFD_CLOEXEC);
    for (const auto& [address, canned] : addresses) {
      listeners_.push_back(listenOn(address));
      replies_[address] = canned;
    }
    thread_ = std::thread([this] { serve(); });
  }

  ~StubHttpServer() {
    const uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    thread_.join();
    for (int fd : listeners_) ::close(fd);
    for (auto& connection : connections_) ::close(connection.fd);
    ::close(wake_);
  }

  StubHttpServer(const StubHttpServer&) = delete;
  StubHttpServer& operator=(const StubHttpServer&) = delete;

  uint16_t port() const { return port_; }

  // Holds complete requests until `size` are held (or all of `total` have come), and
  // answers them together once no further connection has come for a moment: a client
  // that keeps more than `size` requests open shows up in mostOpen(). Call before any
  // traffic.
  void answerInRounds(int size, int total) {
    std::lock_guard lock(mutex_);
    roundSize_ = size;
    roundTotal_ = total;
  }

  int openConnections() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(connections_.size());
  }
  int mostOpen() const {
    std::lock_guard lock(mutex_);
    return mostOpen_;
  }
  int accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }
  // The local addresses of the requests answered together, round by round.
  std::vector<std::vector<std::string>> rounds() const {
    std::lock_guard lock(mutex_);
    return rounds_;
  }
  // Every complete request, as received.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Polls `condition` every millisecond until it holds or `limit` has passed.
  static bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  struct Connection {
    int fd;
    std::string local;
    std::string buffer;
    bool complete = false;
  };

  int listenOn(const std::string& address) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    const bool v6 = address.find(':') != std::string::npos;
    if (v6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(port_);
      if (inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) != 1) throw std::invalid_argument(address);
      length = sizeof *in6;
    } else {
      auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
      in4->sin_family = AF_INET;
      in4->sin_port = htons(port_);
      if (inet_pton(AF_INET, address.c_str(), &in4->sin_addr) != 1) throw std::invalid_argument(address);
      length = sizeof *in4;
    }
    const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (v6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(fd, 512) != 0) {
      ::close(fd);
      throw std::runtime_error("cannot listen on " + address + ": " + std::strerror(errno));
    }
    if (port_ == 0) {
      getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
      port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    }
    return fd;
  }

  static std::string localAddress(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&storage)->sin6_addr, text, sizeof text);
    } else {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&storage)->sin_addr, text, sizeof text);
    }
    return text;
  }

  static bool requestComplete(const std::string& buffer) {
    const size_t end = buffer.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    size_t bodyLength = 0;
    std::string head = buffer.substr(0, end);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    if (const size_t at = head.find("content-length:"); at != std::string::npos) {
      bodyLength = std::stoul(head.substr(at + 15));
    }
    return buffer.size() >= end + 4 + bodyLength;
  }

  void answer(size_t index) {
    const Connection& connection = connections_[index];
    const std::string& reply = *replies_.at(connection.local);
    (void)!send(connection.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    closeConnection(index);
  }

  void closeConnection(size_t index) {
    ::close(connections_[index].fd);
    connections_.erase(connections_.begin() + static_cast<long>(index));
  }

  // Round mode: answer the held requests once no connection came during the grace.
  bool roundDue() const {
    const auto held = std::count_if(connections_.begin(), connections_.end(), [](auto& c) { return c.complete; });
    if (held == 0) return false;
    return held >= roundSize_ || (accepted_ == roundTotal_ && held == static_cast<long>(connections_.size()));
  }

  void answerRound() {
    std::vector<std::string> round;
    for (size_t i = connections_.size(); i-- > 0;) {
      if (!connections_[i].complete) continue;
      round.insert(round.begin(), connections_[i].local);
      answer(i);
    }
    rounds_.push_back(round);
  }

  void serve() {
    constexpr int kGraceMs = 20;
    while (true) {
      std::vector<pollfd> fds{{wake_, POLLIN, 0}};
      for (int fd : listeners_) fds.push_back({fd, POLLIN, 0});
      size_t firstConnection;
      bool due;
      {
        std::lock_guard lock(mutex_);
        firstConnection = fds.size();
        for (const auto& connection : connections_) fds.push_back({connection.fd, POLLIN, 0});
        due = roundSize_ > 0 && roundDue();
      }
      const int ready = poll(fds.data(), fds.size(), due ? kGraceMs : -1);
      std::lock_guard lock(mutex_);
      if (ready == 0 && due) {
        answerRound();
        continue;
      }
      if (fds[0].revents) return;
      for (size_t i = 1; i < firstConnection; ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        const int fd = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        connections_.push_back({fd, localAddress(fd), {}});
        ++accepted_;
        mostOpen_ = std::max(mostOpen_, static_cast<int>(connections_.size()));
      }
      for (size_t i = firstConnection; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        const auto at = std::find_if(connections_.begin(), connections_.end(),
                                     [&](const Connection& c) { return c.fd == fds[i].fd; });
        if (at == connections_.end()) continue;
        const size_t index = static_cast<size_t>(at - connections_.begin());
        char chunk[4096];
        const ssize_t got = recv(fds[i].fd, chunk, sizeof chunk, 0);
        if (got <= 0) {
          closeConnection(index);
          continue;
        }
        Connection& connection = connections_[index];
        connection.buffer.append(chunk, static_cast<size_t>(got));
        if (connection.complete || !requestComplete(connection.buffer)) continue;
        connection.complete = true;
        requests_.push_back(connection.buffer);
        if (replies_.at(connection.local) && roundSize_ == 0) answer(index);
      }
    }
  }

  uint16_t port_;
  int wake_ = -1;
  std::vector<int> listeners_;
  std::map<std::string, Canned> replies_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Connection> connections_;
  int accepted_ = 0, mostOpen_ = 0, roundSize_ = 0, roundTotal_ = 0;
  std::vector<std::vector<std::string>> rounds_;
  std::vector<std::string> requests_;
};

}  // namespace testing_support

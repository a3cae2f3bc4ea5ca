#pragma once
// Small RAII wrappers over POSIX TCP sockets with poll-based time limits.
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace dedar {

class SocketError : public std::runtime_error {
 public:
  enum class Kind { Timeout, Closed, Failure };
  SocketError(Kind kind, const std::string& what, int code = 0) : std::runtime_error(what), kind(kind), code(code) {}
  const Kind kind;
  const int code;  // errno, where there was one
};

class TcpSocket {
 public:
  TcpSocket() = default;
  explicit TcpSocket(int fd) : fd_(fd) {}
  ~TcpSocket();
  TcpSocket(TcpSocket&& other) noexcept : fd_(other.release()) {}
  TcpSocket& operator=(TcpSocket&& other) noexcept;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Connects with TCP_NODELAY and SO_REUSEADDR to an IPv4 or IPv6 literal.
  static TcpSocket connectTo(const std::string& ip, uint16_t port, std::chrono::milliseconds limit);

  bool isOpen() const { return fd_ >= 0; }
  // Sends every byte; each wait for the socket to take more is limited.
  void sendAll(std::string_view bytes, std::chrono::milliseconds limit);
  // Receives up to size bytes; 0 means the peer closed. Throws a Timeout SocketError
  // when nothing arrives within the limit.
  size_t receiveSome(char* buffer, size_t size, std::chrono::milliseconds limit);
  // Shuts down both directions and closes; errors of an already closed peer are ignored.
  void shutdownAndClose();
  void setNoDelay();

 private:
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void waitFor(short events, std::chrono::milliseconds limit, const char* what);

  int fd_ = -1;
};

class TcpListener {
 public:
  // Binds with SO_REUSEADDR; port 0 picks a free one.
  TcpListener(const std::string& ip, uint16_t port);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  uint16_t port() const { return port_; }
  // A connection, or a closed socket when none arrived within the limit.
  TcpSocket accept(std::chrono::milliseconds limit);
  void close();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

std::chrono::milliseconds secondsToMillis(double seconds);

}  // namespace dedar

#include "dedar/communication/TcpSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include "dedar/RingTasks.h"

namespace dedar {

namespace {

struct Endpoint {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
};

// Both pointers view the same zeroed storage, so the first inet_pton that accepts the text decides
// the family. "::1" fails as IPv4 and is then taken as IPv6; a host name such as "localhost" is
// not resolved and throws.
Endpoint endpointOf(const std::string& ip, uint16_t port) {
  Endpoint endpoint;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&endpoint.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&endpoint.storage);
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    endpoint.length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    endpoint.length = sizeof(sockaddr_in6);
    endpoint.family = AF_INET6;
  } else {
    throw SocketError(SocketError::Kind::Failure, "not an IP address: " + ip);
  }
  return endpoint;
}

SocketError failure(const std::string& what, int code) {
  return SocketError(SocketError::Kind::Failure, what + ": " + std::strerror(code), code);
}

// poll waits without end on a negative timeout and takes an int, so the limit is clamped to
// between 0 and one day (86,400,000 ms), which fits.
int pollMillis(std::chrono::milliseconds limit) {
  return static_cast<int>(std::min<int64_t>(std::max<int64_t>(limit.count(), 0), 24 * 3600 * 1000));
}

}  // namespace

std::chrono::milliseconds secondsToMillis(double seconds) {
  // NaN, infinity and negative values become 0, so the cast below has a defined result. Adding 0.5
  // rounds to the nearest millisecond: 0.0016 s gives 2.1, cut to 2 ms.
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(seconds, 86400.0) * 1000 + 0.5));
}

TcpSocket::~TcpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

void TcpSocket::setNoDelay() {
  int on = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

TcpSocket TcpSocket::connectTo(const std::string& ip, uint16_t port, std::chrono::milliseconds limit) {
  Endpoint endpoint = endpointOf(ip, port);
  TcpSocket socket(::socket(endpoint.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.isOpen()) throw failure("socket", errno);
  int on = 1;
  setsockopt(socket.fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  socket.setNoDelay();
  // A non-blocking connect normally reports EINPROGRESS. The socket turns writable when the
  // attempt ends, whether it worked or not, so the real result has to be fetched from SO_ERROR.
  if (::connect(socket.fd_, reinterpret_cast<sockaddr*>(&endpoint.storage), endpoint.length) != 0) {
    if (errno != EINPROGRESS) throw failure("connect to " + ip, errno);
    socket.waitFor(POLLOUT, limit, "connect");
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(socket.fd_, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) throw failure("connect to " + ip, error);
  }
  return socket;
}

// Inside a ring task the worker's other rings go on meanwhile.
void TcpSocket::waitFor(short events, std::chrono::milliseconds limit, const char* what) {
  short ready;
  try {
    ready = RingTasks::waitFor(fd_, events, std::chrono::milliseconds(pollMillis(limit)));
  } catch (const std::system_error& error) {
    throw failure(what, error.code().value());
  }
  if (ready == 0) throw SocketError(SocketError::Kind::Timeout, std::string(what) + " timed out");
}

// A send usually goes through at once, so it is tried first; a receive usually
// follows a request whose reply is not there yet, so it waits first.
void TcpSocket::sendAll(std::string_view bytes, std::chrono::milliseconds limit) {
  if (!isOpen()) throw SocketError(SocketError::Kind::Closed, "Cannot write because socket is not open.");
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that could end
    // the process. The kernel may take only part: if 4 of 10 bytes go, the next round sends 6 from
    // offset 4.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n == 0) {
      throw SocketError(SocketError::Kind::Closed, "Socket closed unexpectedly.");
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      waitFor(POLLOUT, limit, "send");
    } else if (errno == EPIPE || errno == ECONNRESET) {
      throw SocketError(SocketError::Kind::Closed, "Socket closed unexpectedly.", errno);
    } else if (errno != EINTR) {
      throw failure("send", errno);
    }
  }
}

size_t TcpSocket::receiveSome(char* buffer, size_t size, std::chrono::milliseconds limit) {
  if (!isOpen()) throw SocketError(SocketError::Kind::Closed, "Cannot read because socket is not open.");
  for (;;) {
    waitFor(POLLIN, limit, "receive");
    ssize_t n = ::recv(fd_, buffer, size, MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    // Readiness can be gone by the time recv runs, so EAGAIN goes back to waiting instead of
    // failing.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) throw failure("receive", errno);
  }
}

void TcpSocket::shutdownAndClose() {
  if (!isOpen()) return;
  // The descriptor is released first, so the object already counts as closed if the throw below
  // happens. errno is saved because close may overwrite it.
  int fd = release();
  int result = ::shutdown(fd, SHUT_RDWR);
  int error = errno;
  ::close(fd);
  if (result != 0 && error != ENOTCONN && error != ESHUTDOWN) throw failure("shutdown", error);
}

TcpListener::TcpListener(const std::string& ip, uint16_t port) {
  Endpoint endpoint = endpointOf(ip, port);
  fd_ = ::socket(endpoint.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw failure("socket", errno);
  int on = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&endpoint.storage), endpoint.length) != 0 || ::listen(fd_, 128) != 0) {
    // The destructor does not run when a constructor throws, so the descriptor is closed here,
    // after saving errno for the message.
    int error = errno;
    ::close(fd_);
    fd_ = -1;
    throw failure("listen on " + ip + ":" + std::to_string(port), error);
  }
  // The port is read back from the system because a requested port of 0 is replaced by a free one
  // at bind.
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length);
  port_ = ntohs(endpoint.family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                           : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
}

TcpListener::~TcpListener() { close(); }

// Resetting to -1 makes a second call, or the destructor after it, do nothing.
void TcpListener::close() {
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
  }
}

TcpSocket TcpListener::accept(std::chrono::milliseconds limit) {
  if (fd_ < 0) return TcpSocket();
  pollfd entry{fd_, POLLIN, 0};
  // A timeout, a poll error and a failed accept4 (-1) all come back as a closed socket, so callers
  // must test isOpen.
  if (::poll(&entry, 1, pollMillis(limit)) <= 0) return TcpSocket();
  TcpSocket socket(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (socket.isOpen()) socket.setNoDelay();
  return socket;
}

}  // namespace dedar

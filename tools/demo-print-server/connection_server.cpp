/*
 * Serves TCP connections, with TLS if a context is given, by running the handler on a thread of
 * its own for each one. The accept thread waits on the listening socket and an eventfd, and adds
 * each new connection to a list; run() calls the handler, then closes the socket and marks the
 * connection finished, and the accept thread joins it when a later one arrives. stop() wakes and
 * joins them all. `mu_` guards the list, the stop flag and the closing of sockets.
 */
#include "demo-print-server/connection_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

namespace demoserver {

namespace {

constexpr std::size_t kMostHeadBytes = 1 << 16;

// A socket listening on `address` and `port`, the port it got in `bound`;
// -1, with the reason in `error`, on failure.
int listenOn(const std::string& address, uint16_t port, uint16_t& bound, std::string& error) {
  sockaddr_storage addr{};
  socklen_t addrLength;
  auto& v4 = reinterpret_cast<sockaddr_in&>(addr);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(addr);
  if (::inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    addrLength = sizeof v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    addrLength = sizeof v6;
  } else {
    return error = "not an IP address: " + address, -1;
  }
  const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return error = std::string("socket: ") + std::strerror(errno), -1;
  // The reason is read from errno before the close, which could change it.
  auto fail = [&](std::string why) {
    error = std::move(why) + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  };
  const int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (addr.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), addrLength) != 0)
    return fail("bind " + address + ":" + std::to_string(port));
  if (::listen(fd, 128) != 0) return fail("listen");
  // Ask for the address again: with port 0 the kernel picks the port, and only this call tells
  // which.
  socklen_t length = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  bound = ntohs(addr.ss_family == AF_INET ? v4.sin_port : v6.sin6_port);
  return fd;
}

// "ip:port" of a peer's address.
std::string addressText(const sockaddr_storage& peer) {
  char ip[INET6_ADDRSTRLEN] = "";
  uint16_t port = 0;
  if (peer.ss_family == AF_INET6) {
    const auto& p6 = reinterpret_cast<const sockaddr_in6&>(peer);
    ::inet_ntop(AF_INET6, &p6.sin6_addr, ip, sizeof ip);
    port = ntohs(p6.sin6_port);
  } else {
    const auto& p4 = reinterpret_cast<const sockaddr_in&>(peer);
    ::inet_ntop(AF_INET, &p4.sin_addr, ip, sizeof ip);
    port = ntohs(p4.sin_port);
  }
  return std::string(ip) + ":" + std::to_string(port);
}

}  // namespace

// ---- Connection ----

Connection::Connection(ConnectionServer& server, int fd, std::string peer)
    : server_(server), fd_(fd), peer_(std::move(peer)) {}

// A handler calls this before it sends or receives. Without a TLS context there is nothing to do
// and the result is true. After a failed handshake `ssl_` stays set, and run() frees it.
bool Connection::startTls() {
  if (!server_.tls_) return true;
  ssl_ = SSL_new(server_.tls_.get());
  SSL_set_fd(ssl_, fd_);
  SSL_set_app_data(ssl_, &alpnOffered_);
  handshaken_ = SSL_accept(ssl_) == 1;
  return handshaken_;
}

bool Connection::send(std::string_view data) {
  while (!data.empty()) {
    // SSL_write takes an int, so data goes out in pieces of at most 65536 bytes; 150000 bytes need
    // at least three writes. A short write is continued from where it stopped.
    const int piece = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 16));
    const long n = ssl_ ? SSL_write(ssl_, data.data(), piece)
                        : ::send(fd_, data.data(), static_cast<std::size_t>(piece), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool Connection::receiveInto(std::string& buffer) {
  char chunk[16384];
  const long n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// Returns the offset of the blank line that ends the head; bytes read beyond it stay in `buffer`
// for the caller. The limit is checked before a read, so the buffer can reach 65536 + 16384 bytes.
// A failed read or too long a head gives npos.
std::size_t Connection::readHead(std::string& buffer) {
  std::size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
    if (buffer.size() > kMostHeadBytes || !receiveInto(buffer)) return std::string::npos;
  return end;
}

// Reads and discards until the peer closes, a read fails or times out, or stop() shuts the socket
// down.
void Connection::hold() {
  std::string ignored;
  while (receiveInto(ignored)) ignored.clear();
}

// True if the whole period passed, false as soon as the server is stopping, even if that began
// before the call.
bool Connection::pause(std::chrono::milliseconds period) {
  std::unique_lock lock(server_.mu_);
  return !server_.stopped_.wait_for(lock, period, [this] { return server_.stopping_; });
}

// 1500 ms become 1 s and 500000 us. Zero means no limit to the socket, so reads then wait for
// good.
void Connection::setReadTimeout(std::chrono::milliseconds limit) {
  const timeval timeout{static_cast<time_t>(limit.count() / 1000),
                        static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

// ---- ConnectionServer ----

ConnectionServer::ConnectionServer(ConnectionHandler handler) : handler_(std::move(handler)) {}

ConnectionServer::~ConnectionServer() { stop(); }

bool ConnectionServer::start(const std::string& address, uint16_t port, TlsContext tls,
                             std::string& error) {
  if (acceptThread_.joinable()) return error = "already started", false;
  // A peer that goes away mid-answer must end the write, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  tls_ = std::move(tls);
  listenFd_ = listenOn(address, port, port_, error);
  if (listenFd_ < 0) return false;
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    error = std::string("eventfd: ") + std::strerror(errno);
    ::close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  {
    std::lock_guard lock(mu_);
    stopping_ = false;
  }
  // Started last, because the loop reads both descriptors and `tls_` without a lock.
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return true;
}

// Waits for each handler to return, so a handler must not call it. The accept thread is joined
// first; after that no connection can be added to the list.
void ConnectionServer::stop() {
  if (!acceptThread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stopped_.notify_all();
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
  acceptThread_.join();
  ::close(listenFd_);
  ::close(wakeFd_);
  listenFd_ = wakeFd_ = -1;

  // Wake every connection blocked in a read or write; each closes its own socket.
  std::list<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard lock(mu_);
    // run() closes the socket and sets `fd_` to -1 under the same lock, so this cannot hit a
    // descriptor number that has been given out again.
    for (auto& c : connections_)
      if (c->fd_ >= 0) ::shutdown(c->fd_, SHUT_RDWR);
    connections.swap(connections_);
  }
  // Joined without the lock, which run() needs in order to finish.
  for (auto& c : connections) c->thread_.join();
}

std::size_t ConnectionServer::accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

void ConnectionServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    reapFinished();
    auto connection = std::make_unique<Connection>(*this, fd, addressText(peer));
    Connection& c = *connection;
    // Taken only after reapFinished(), which locks the same mutex. stop() may have begun since the
    // poll, so the flag is checked before the connection joins the list.
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++accepted_;
    connections_.push_back(std::move(connection));
    c.thread_ = std::thread([this, &c] { run(c); });
  }
}

void ConnectionServer::run(Connection& c) {
  handler_(c);
  if (c.ssl_) {
    // Sends the closing alert without waiting for the peer's. It is left out after a failed
    // handshake or when `closeNotify_` is off.
    if (c.handshaken_ && c.closeNotify_) SSL_shutdown(c.ssl_);
    SSL_free(c.ssl_);
    c.ssl_ = nullptr;
  }
  ERR_clear_error();
  std::lock_guard lock(mu_);
  ::close(c.fd_);
  c.fd_ = -1;
  c.finished_ = true;
}

void ConnectionServer::reapFinished() {
  std::list<std::unique_ptr<Connection>> done;
  {
    std::lock_guard lock(mu_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      // Fetched first, because splice moves the node into `done` and `it` would then walk that
      // list.
      auto next = std::next(it);
      if ((*it)->finished_) done.splice(done.end(), connections_, it);
      it = next;
    }
  }
  for (auto& c : done) c->thread_.join();
}

}  // namespace demoserver

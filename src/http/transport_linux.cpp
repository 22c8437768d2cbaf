// TCP, CONNECT tunnels and TLS for the Linux HTTP client.
//
// Sockets are non-blocking and every wait is a poll() bounded by the
// exchange's deadline; every loop also looks at the deadline before each
// step, so a peer that sends without pause cannot hold it either.
//
// The addresses of a name are raced as RFC 8305 (Happy Eyeballs v2) says:
// the next attempt starts when the last one has had 250 ms without an
// answer (or failed), families alternate, and the first connection wins.
//
// OpenSSL reads and writes through a BIO of our own: it sends with
// MSG_NOSIGNAL (a peer that hangs up mid-write is an error value, not a
// SIGPIPE), reports the end of the TCP stream so that a close without
// close_notify ends a body like a plain close, and refuses to read once the
// deadline has passed, which bounds OpenSSL's own loops (handshake
// messages, records without data) too.
#include "http/transport_linux.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "http/failure_kind.h"
#include "util/tasks.h"

namespace http::transport {

std::string Endpoint::authority() const { return fmt::format("{}:{}", hostname, port); }

namespace {

util::Error systemError(std::string_view doing, int err) {
  return util::Error::New(fmt::format("{}: {}", doing, std::strerror(err)));
}

// What the last failed OpenSSL call of this thread left behind.
std::string tlsErrorText(int sslError) {
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
  }
  if (sslError == SSL_ERROR_SYSCALL)
    return errno != 0 ? std::strerror(errno) : "connection closed by peer";
  return fmt::format("TLS error {}", sslError);
}

enum class Wait { ready, timedOut, failed };

// Waits until `fd` is ready for `events` or `until` has come.
Wait waitFor(int fd, short events, Clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return Wait::timedOut;
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (rc > 0) return Wait::ready;  // errors and hang-ups show in the next call
    if (rc < 0 && errno != EINTR) return Wait::failed;
  }
}

util::Status waitOrFail(int fd, short events, const Deadline& deadline) {
  switch (waitFor(fd, events, deadline.at)) {
    case Wait::ready:
      return util::ok();
    case Wait::timedOut:
      return util::fail(deadline.exceeded());
    case Wait::failed:
      break;
  }
  return util::fail(systemError("poll", errno));
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// ---- TCP -------------------------------------------------------------------

// How long an attempt has before the next address is tried beside it.
constexpr auto connectionAttemptDelay = std::chrono::milliseconds(250);

// The addresses in the order they are tried: the resolver's first, then
// the families taking turns (RFC 8305, section 4).
std::vector<Address> interleaved(std::vector<Address> addresses) {
  std::vector<Address> out;
  if (addresses.empty()) return out;
  const int firstFamily = addresses.front().family;
  std::vector<Address> first, other;
  for (auto& a : addresses) (a.family == firstFamily ? first : other).push_back(a);
  for (size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
    if (i < first.size()) out.push_back(first[i]);
    if (i < other.size()) out.push_back(other[i]);
  }
  return out;
}

util::Expected<Fd> connectTcp(const Endpoint& endpoint, const Deadline& deadline,
                              const MulticastDnsLookup& local) {
  auto resolved = resolve(endpoint.hostname, endpoint.port, deadline, local);
  if (!resolved) return util::fail(resolved.error());
  const std::vector<Address> addresses = interleaved(std::move(resolved).value());

  std::string lastError = "no address";
  int lastErrno = 0;         // of lastError, 0 for none
  std::vector<Fd> attempts;  // connections under way
  size_t next = 0;           // the next address to try
  Clock::time_point nextAt = Clock::now();
  for (;;) {
    if (deadline.passed()) return util::fail(deadline.exceeded());
    // Start the next attempt when it is due, or at once when none is under way.
    if (next < addresses.size() && (attempts.empty() || Clock::now() >= nextAt)) {
      const Address& a = addresses[next++];
      Fd fd(::socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
      if (fd.get() < 0) {
        lastErrno = errno;
        lastError = std::strerror(lastErrno);
        continue;
      }
      const int one = 1;
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.storage), a.length) == 0)
        return fd;
      if (errno != EINPROGRESS) {
        lastErrno = errno;
        lastError = std::strerror(lastErrno);
        continue;
      }
      attempts.push_back(std::move(fd));
      nextAt = Clock::now() + connectionAttemptDelay;
    }
    if (attempts.empty()) break;

    // Wait for any attempt to finish, until the next one is due.
    std::vector<pollfd> polls;
    for (const Fd& fd : attempts) polls.push_back({fd.get(), POLLOUT, 0});
    const Clock::time_point until =
        next < addresses.size() ? std::min(nextAt, deadline.at) : deadline.at;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    const int rc = ::poll(polls.data(), polls.size(),
                          static_cast<int>(std::clamp<long long>(left, 0, INT_MAX)));
    if (rc < 0 && errno != EINTR) return util::fail(systemError("poll", errno));
    for (size_t i = polls.size(); i-- > 0;) {
      if (polls[i].revents == 0) continue;
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(polls[i].fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err == 0) return std::move(attempts[i]);  // the others close with `attempts`
      lastErrno = err;
      lastError = std::strerror(err);
      attempts.erase(attempts.begin() + static_cast<long>(i));
      nextAt = Clock::now();  // a failed attempt makes way for the next at once
    }
  }
  // The last attempt's reason stands for all, in the text and in the kind.
  const auto failed = util::Error::New(fmt::format(
      "failed to connect to {} port {}: {}", bare(endpoint.hostname), endpoint.port, lastError));
  return util::fail(lastErrno == ECONNREFUSED ? withFailureKind(failed, FailureKind::refused)
                                              : failed);
}

util::Status sendAll(int fd, std::string_view data, const Deadline& deadline) {
  while (!data.empty()) {
    if (deadline.passed()) return util::fail(deadline.exceeded());
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto ready = waitOrFail(fd, POLLOUT, deadline); !ready) return ready;
    } else if (errno != EINTR) {
      return util::fail(systemError("send failure", errno));
    }
  }
  return util::ok();
}

// ---- CONNECT tunnel --------------------------------------------------------

constexpr size_t maxProxyHead = 64 * 1024;

util::Status openTunnel(int fd, const Proxy& proxy, const Endpoint& origin,
                        const Deadline& deadline) {
  const std::string authority = origin.authority();
  std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", authority);
  if (!proxy.authorization.empty())
    request += fmt::format("Proxy-Authorization: {}\r\n", proxy.authorization);
  request += "Proxy-Connection: Keep-Alive\r\n\r\n";
  if (auto sent = sendAll(fd, request, deadline); !sent) return sent;

  // Nothing follows the proxy's answer until the tunnel is used, so the
  // head can be read in pieces without eating the origin's bytes.
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos) {
    if (deadline.passed()) return util::fail(deadline.exceeded());
    if (head.size() > maxProxyHead)
      return util::fail(util::Error::New("proxy answered CONNECT with an oversized head"));
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      head.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      return util::fail(util::Error::New("proxy closed the connection during CONNECT"));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto ready = waitOrFail(fd, POLLIN, deadline); !ready) return ready;
    } else if (errno != EINTR) {
      return util::fail(systemError("recv failure from proxy", errno));
    }
  }
  // "HTTP/1.x NNN reason"
  const std::string_view line = std::string_view(head).substr(0, head.find('\n'));
  const size_t sp = line.find(' ');
  int code = 0;
  if (line.substr(0, 5) == "HTTP/" && sp != std::string_view::npos && line.size() >= sp + 4) {
    for (size_t i = sp + 1; i < sp + 4; ++i) {
      if (line[i] < '0' || line[i] > '9') {
        code = 0;
        break;
      }
      code = code * 10 + (line[i] - '0');
    }
  }
  if (code < 200 || code > 299)
    return util::fail(
        util::Error::New(code == 0 ? std::string("proxy answered CONNECT with no HTTP status")
                                   : fmt::format("CONNECT tunnel failed, response {}", code)));
  return util::ok();
}

}  // namespace

// ---- TLS -------------------------------------------------------------------

// The socket under a TLS connection, as its BIO sees it.
struct SocketState {
  int fd = -1;
  bool eof = false;            // the peer ended the TCP stream
  Clock::time_point deadline;  // of the operation under way
  bool timedOut = false;       // a read or write was refused for it
};

namespace {

SSL_CTX* context = nullptr;
BIO_METHOD* socketMethod = nullptr;

SocketState& stateOf(BIO* bio) { return *static_cast<SocketState*>(BIO_get_data(bio)); }

// Refuses to go on once the deadline has passed, whatever OpenSSL is doing.
bool refuseLate(BIO* bio) {
  SocketState& state = stateOf(bio);
  if (Clock::now() < state.deadline) return false;
  state.timedOut = true;
  return true;
}

int bioWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  if (refuseLate(bio)) return -1;
  const ssize_t n = ::send(stateOf(bio).fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int bioRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  if (refuseLate(bio)) return -1;
  const ssize_t n = ::recv(stateOf(bio).fd, data, static_cast<size_t>(size), 0);
  if (n == 0) stateOf(bio).eof = true;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

long bioCtrl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      // Asked by OpenSSL after a read of 0: with SSL_OP_IGNORE_UNEXPECTED_EOF
      // an end of stream without close_notify then reads as a clean end.
      return stateOf(bio).eof ? 1 : 0;
    default:
      return 0;
  }
}

// A socket BIO as above. It does not own the socket.
BIO_METHOD* makeSocketMethod() {
  BIO_METHOD* method = BIO_meth_new(
      BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "printer-discovery socket");
  if (!method) return nullptr;
  BIO_meth_set_write(method, bioWrite);
  BIO_meth_set_read(method, bioRead);
  BIO_meth_set_ctrl(method, bioCtrl);
  return method;
}

// After an OpenSSL call on `ssl` returned `rc`: waits for the socket state
// it asks for, so the call can be made again, or fails with `doing` and
// OpenSSL's reason (the deadline when the BIO refused for it).
util::Status awaitTls(SSL* ssl, int rc, SocketState& state, const Deadline& deadline,
                      std::string_view doing) {
  const int err = SSL_get_error(ssl, rc);
  if (state.timedOut) return util::fail(deadline.exceeded());
  if (err == SSL_ERROR_WANT_READ) return waitOrFail(state.fd, POLLIN, deadline);
  if (err == SSL_ERROR_WANT_WRITE) return waitOrFail(state.fd, POLLOUT, deadline);
  return util::fail(util::Error::New(fmt::format("{}: {}", doing, tlsErrorText(err))));
}

util::Expected<SSL*> startTls(SocketState& state, const Endpoint& origin,
                              const Deadline& deadline) {
  const std::string doing = fmt::format("TLS connect to {}", origin.authority());
  auto failure = [&](const std::string& reason) {
    return util::fail(
        withFailureKind(util::Error::New(fmt::format("{}: {}", doing, reason)), FailureKind::tls));
  };
  if (!context || !socketMethod) return failure("TLS is not available");
  ERR_clear_error();
  SSL* ssl = SSL_new(context);
  BIO* bio = ssl ? BIO_new(socketMethod) : nullptr;
  if (!bio) {
    SSL_free(ssl);
    return failure(tlsErrorText(SSL_ERROR_SSL));
  }
  BIO_set_data(bio, &state);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);
  if (!origin.serverName.empty()) SSL_set_tlsext_host_name(ssl, origin.serverName.c_str());

  state.deadline = deadline.at;
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int rc = SSL_connect(ssl);
    if (rc == 1) return ssl;
    if (auto ready = awaitTls(ssl, rc, state, deadline, doing); !ready) {
      SSL_free(ssl);
      // Whatever ends a handshake but the deadline (an alert, bytes that
      // are no TLS, a peer that hangs up) is the handshake's failure.
      if (failureKind(ready.error()) == FailureKind::timedOut) return util::fail(ready.error());
      return util::fail(withFailureKind(ready.error(), FailureKind::tls));
    }
  }
}

}  // namespace

// ---- Stream ----------------------------------------------------------------

Stream::Stream(int fd, SSL* ssl, std::unique_ptr<SocketState> state)
    : fd_(fd), ssl_(ssl), state_(std::move(state)) {}

Stream::~Stream() {
  if (ssl_) SSL_free(ssl_);  // no close_notify: the socket closes with it
  if (fd_ >= 0) ::close(fd_);
}

util::Expected<size_t> Stream::read(char* data, size_t size, const Deadline& deadline) {
  for (;;) {
    if (deadline.passed()) return util::fail(deadline.exceeded());
    if (ssl_) {
      state_->deadline = deadline.at;
      ERR_clear_error();
      errno = 0;
      size_t got = 0;
      const int rc = SSL_read_ex(ssl_, data, size, &got);
      if (rc == 1) return got;
      if (SSL_get_error(ssl_, rc) == SSL_ERROR_ZERO_RETURN) return size_t{0};
      if (auto ready = awaitTls(ssl_, rc, *state_, deadline, "recv failure"); !ready)
        return util::fail(ready.error());
    } else {
      const ssize_t n = ::recv(fd_, data, size, 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto ready = waitOrFail(fd_, POLLIN, deadline); !ready)
          return util::fail(ready.error());
      } else if (errno != EINTR) {
        return util::fail(systemError("recv failure", errno));
      }
    }
  }
}

util::Status Stream::writeAll(std::string_view data, const Deadline& deadline) {
  if (!ssl_) return sendAll(fd_, data, deadline);
  state_->deadline = deadline.at;
  while (!data.empty()) {
    if (deadline.passed()) return util::fail(deadline.exceeded());
    ERR_clear_error();
    errno = 0;
    size_t written = 0;
    const int rc = SSL_write_ex(ssl_, data.data(), data.size(), &written);
    if (rc == 1) {
      data.remove_prefix(written);
      continue;
    }
    if (auto ready = awaitTls(ssl_, rc, *state_, deadline, "send failure"); !ready) return ready;
  }
  return util::ok();
}

bool Stream::stillIdle() const {
  if (ssl_ && SSL_pending(ssl_) > 0) return false;
  pollfd p{fd_, POLLIN, 0};
  // Readable means closed, reset, or bytes nobody asked for: either way the
  // connection is not fit for another request.
  return ::poll(&p, 1, 0) == 0;
}

util::Expected<std::unique_ptr<Stream>> open(const Endpoint& origin, bool tls, const Proxy* proxy,
                                             const Deadline& deadline,
                                             const MulticastDnsLookup& local) {
  auto fd = connectTcp(proxy ? proxy->at : origin, deadline, local);
  if (!fd) {
    if (!proxy) return util::fail(fd.error());
    return util::fail(util::Error::Wrap("proxyconnect", fd.error()));
  }
  if (proxy) {
    if (auto tunnel = openTunnel(fd->get(), *proxy, origin, deadline); !tunnel)
      return util::fail(tunnel.error());
  }
  auto state = std::make_unique<SocketState>();
  state->fd = fd->get();
  SSL* ssl = nullptr;
  if (tls) {
    auto started = startTls(*state, origin, deadline);
    if (!started) return util::fail(started.error());
    ssl = *started;
  }
  return std::make_unique<Stream>(fd->release(), ssl, std::move(state));
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // No clean-up at exit: the program ends through _exit and never runs
    // it, and in a process that does exit normally it would delete the
    // per-thread key of threads still ending, whose state would then be
    // lost instead of freed.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
    socketMethod = makeSocketMethod();
    context = SSL_CTX_new(TLS_client_method());
    if (!context) return;
    // Print servers carry self-signed certificates: nothing is verified.
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    // A server that drops the connection without close_notify ends the
    // body like a plain close would; framing decides whether it was whole.
    SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Hand back control after records that carry no data (tickets, key
    // updates), so that the deadline is looked at between them.
    SSL_CTX_clear_mode(context, SSL_MODE_AUTO_RETRY);
    static const unsigned char alpn[] = "\x08http/1.1";
    SSL_CTX_set_alpn_protos(context, alpn, sizeof alpn - 1);
  });
}

}  // namespace http::transport

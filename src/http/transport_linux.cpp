// Name lookup, TCP, CONNECT tunnels and TLS for the Linux HTTP client.
//
// Sockets are non-blocking and every wait is a poll() bounded by the
// exchange's deadline. A name lookup runs getaddrinfo() as a task of its
// own so that a slow resolver cannot hold a request past its limit; the
// lookup is abandoned (and finishes unobserved) when the deadline comes
// first. IP literals, the common case for mDNS answers, need no thread.
//
// OpenSSL writes through a BIO of our own that sends with MSG_NOSIGNAL: a
// peer that hangs up mid-write is an error value, not a SIGPIPE.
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

#include "util/tasks.h"

namespace http::transport {

util::Error Deadline::exceeded() const {
  return util::Error::New(fmt::format("time limit of {} ms exceeded", limit.count()));
}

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

// After an OpenSSL call on `ssl` returned `rc`: waits for the socket state
// it asks for, so the call can be made again, or fails with `doing` and
// OpenSSL's reason.
util::Status awaitTls(SSL* ssl, int rc, int fd, const Deadline& deadline, std::string_view doing) {
  const int err = SSL_get_error(ssl, rc);
  if (err == SSL_ERROR_WANT_READ) return waitOrFail(fd, POLLIN, deadline);
  if (err == SSL_ERROR_WANT_WRITE) return waitOrFail(fd, POLLOUT, deadline);
  return util::fail(util::Error::New(fmt::format("{}: {}", doing, tlsErrorText(err))));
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
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// ---- name lookup -----------------------------------------------------------

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = 0;
};

std::vector<Address> addressesOf(const addrinfo* list) {
  std::vector<Address> out;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address a;
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.length = ai->ai_addrlen;
    a.family = ai->ai_family;
    out.push_back(a);
  }
  return out;
}

// A lookup shared by the waiting request and the thread that runs it, so
// whichever lets go last frees it.
struct Lookup {
  std::mutex mu;
  std::condition_variable done;
  bool finished = false;
  int rc = 0;
  addrinfo* result = nullptr;
  ~Lookup() {
    if (result) freeaddrinfo(result);
  }
};

std::string bare(std::string_view hostname) {
  if (hostname.size() >= 2 && hostname.front() == '[' && hostname.back() == ']')
    return std::string(hostname.substr(1, hostname.size() - 2));
  return std::string(hostname);
}

bool isLocalhostName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  constexpr std::string_view localhost = "localhost";
  if (name.size() < localhost.size()) return false;
  const std::string_view tail = name.substr(name.size() - localhost.size());
  const bool tailMatches =
      std::equal(tail.begin(), tail.end(), localhost.begin(),
                 [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  return tailMatches &&
         (name.size() == localhost.size() || name[name.size() - localhost.size() - 1] == '.');
}

util::Expected<std::vector<Address>> resolve(const Endpoint& endpoint, const Deadline& deadline) {
  const std::string name = bare(endpoint.hostname);
  const std::string port = std::to_string(endpoint.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  if (addrinfo* literal = nullptr; getaddrinfo(name.c_str(), port.c_str(), &hints, &literal) == 0) {
    auto addresses = addressesOf(literal);
    freeaddrinfo(literal);
    return addresses;
  }

  // "localhost" and names under it are this machine (RFC 6761), asked of
  // no resolver.
  if (isLocalhostName(name)) {
    std::vector<Address> loopback(2);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&loopback[0].storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(endpoint.port);
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    loopback[0].length = sizeof(sockaddr_in);
    loopback[0].family = AF_INET;
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&loopback[1].storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(endpoint.port);
    v6->sin6_addr = in6addr_loopback;
    loopback[1].length = sizeof(sockaddr_in6);
    loopback[1].family = AF_INET6;
    return loopback;
  }

  hints.ai_flags = AI_NUMERICSERV;
  auto lookup = std::make_shared<Lookup>();
  auto started = util::startTask([lookup, name, port, hints] {
    addrinfo* result = nullptr;
    const int rc = getaddrinfo(name.c_str(), port.c_str(), &hints, &result);
    const std::lock_guard lock(lookup->mu);
    lookup->rc = rc;
    lookup->result = result;
    lookup->finished = true;
    lookup->done.notify_all();
  });
  if (!started) return util::fail(started.error());
  std::unique_lock lock(lookup->mu);
  if (!lookup->done.wait_until(lock, deadline.at, [&] { return lookup->finished; }))
    return util::fail(deadline.exceeded());
  if (lookup->rc != 0) {
    const char* reason = lookup->rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(lookup->rc);
    return util::fail(util::Error::New(fmt::format("could not resolve host {}: {}", name, reason)));
  }
  auto addresses = addressesOf(lookup->result);
  if (addresses.empty())
    return util::fail(util::Error::New(fmt::format("could not resolve host {}", name)));
  return addresses;
}

// ---- TCP -------------------------------------------------------------------

util::Expected<Fd> connectTcp(const Endpoint& endpoint, const Deadline& deadline) {
  auto addresses = resolve(endpoint, deadline);
  if (!addresses) return util::fail(addresses.error());

  std::string lastError = "no address";
  for (size_t i = 0; i < addresses->size(); ++i) {
    if (deadline.passed()) return util::fail(deadline.exceeded());
    const Address& a = (*addresses)[i];
    Fd fd(::socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (fd.get() < 0) {
      lastError = std::strerror(errno);
      continue;
    }
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.storage), a.length) == 0)
      return fd;
    if (errno != EINPROGRESS) {
      lastError = std::strerror(errno);
      continue;
    }
    // Each address still to try gets an equal share of the time left, so
    // one that swallows packets cannot use it all up.
    const auto share = (deadline.at - Clock::now()) / static_cast<long>(addresses->size() - i);
    const Wait wait = waitFor(fd.get(), POLLOUT, Clock::now() + share);
    if (wait == Wait::timedOut) {
      lastError = "connection timed out";
      continue;
    }
    if (wait == Wait::failed) return util::fail(systemError("poll", errno));
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == 0) return fd;
    lastError = std::strerror(err);
  }
  if (deadline.passed()) return util::fail(deadline.exceeded());
  return util::fail(util::Error::New(fmt::format(
      "failed to connect to {} port {}: {}", bare(endpoint.hostname), endpoint.port, lastError)));
}

util::Status sendAll(int fd, std::string_view data, const Deadline& deadline) {
  while (!data.empty()) {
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

// ---- TLS -------------------------------------------------------------------

SSL_CTX* context = nullptr;
BIO_METHOD* socketMethod = nullptr;

int bioFd(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

int bioWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(bioFd(bio), data, static_cast<size_t>(size), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int bioRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(bioFd(bio), data, static_cast<size_t>(size), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

long bioCtrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

// A socket BIO whose writes never raise SIGPIPE. It does not own the socket.
BIO_METHOD* makeSocketMethod() {
  BIO_METHOD* method = BIO_meth_new(
      BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "printer-discovery socket");
  if (!method) return nullptr;
  BIO_meth_set_write(method, bioWrite);
  BIO_meth_set_read(method, bioRead);
  BIO_meth_set_ctrl(method, bioCtrl);
  return method;
}

bool isIpLiteral(const std::string& hostname) {
  in6_addr v6;
  in_addr v4;
  return ::inet_pton(AF_INET, hostname.c_str(), &v4) == 1 ||
         ::inet_pton(AF_INET6, bare(hostname).c_str(), &v6) == 1;
}

util::Expected<SSL*> startTls(int fd, const Endpoint& origin, const Deadline& deadline) {
  const std::string doing = fmt::format("TLS connect to {}", origin.authority());
  auto failure = [&](const std::string& reason) {
    return util::fail(util::Error::New(fmt::format("{}: {}", doing, reason)));
  };
  if (!context || !socketMethod) return failure("TLS is not available");
  ERR_clear_error();
  SSL* ssl = SSL_new(context);
  BIO* bio = ssl ? BIO_new(socketMethod) : nullptr;
  if (!bio) {
    SSL_free(ssl);
    return failure(tlsErrorText(SSL_ERROR_SSL));
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);
  // Name the server, as a browser would, unless it is an address.
  if (!isIpLiteral(origin.hostname)) SSL_set_tlsext_host_name(ssl, origin.hostname.c_str());

  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int rc = SSL_connect(ssl);
    if (rc == 1) return ssl;
    if (auto ready = awaitTls(ssl, rc, fd, deadline, doing); !ready) {
      SSL_free(ssl);
      return util::fail(ready.error());
    }
  }
}

}  // namespace

// ---- Stream ----------------------------------------------------------------

Stream::~Stream() {
  if (ssl_) SSL_free(ssl_);  // no close_notify: the socket closes with it
  if (fd_ >= 0) ::close(fd_);
}

util::Expected<size_t> Stream::read(char* data, size_t size, const Deadline& deadline) {
  for (;;) {
    if (ssl_) {
      ERR_clear_error();
      errno = 0;
      size_t got = 0;
      const int rc = SSL_read_ex(ssl_, data, size, &got);
      if (rc == 1) return got;
      if (SSL_get_error(ssl_, rc) == SSL_ERROR_ZERO_RETURN) return size_t{0};
      if (auto ready = awaitTls(ssl_, rc, fd_, deadline, "recv failure"); !ready)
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
  while (!data.empty()) {
    ERR_clear_error();
    errno = 0;
    size_t written = 0;
    const int rc = SSL_write_ex(ssl_, data.data(), data.size(), &written);
    if (rc == 1) {
      data.remove_prefix(written);
      continue;
    }
    if (auto ready = awaitTls(ssl_, rc, fd_, deadline, "send failure"); !ready) return ready;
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
                                             const Deadline& deadline) {
  auto fd = connectTcp(proxy ? proxy->at : origin, deadline);
  if (!fd) {
    if (!proxy) return util::fail(fd.error());
    return util::fail(util::Error::Wrap("proxyconnect", fd.error()));
  }
  if (proxy) {
    if (auto tunnel = openTunnel(fd->get(), *proxy, origin, deadline); !tunnel)
      return util::fail(tunnel.error());
  }
  SSL* ssl = nullptr;
  if (tls) {
    auto started = startTls(fd->get(), origin, deadline);
    if (!started) return util::fail(started.error());
    ssl = *started;
  }
  return std::make_unique<Stream>(fd->release(), ssl);
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_ssl(0, nullptr);
    socketMethod = makeSocketMethod();
    context = SSL_CTX_new(TLS_client_method());
    if (!context) return;
    // Print servers carry self-signed certificates: nothing is verified.
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    // A server that drops the connection without close_notify ends the
    // body like a plain close would; framing decides whether it was whole.
    SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    static const unsigned char alpn[] = "\x08http/1.1";
    SSL_CTX_set_alpn_protos(context, alpn, sizeof alpn - 1);
  });
}

}  // namespace http::transport

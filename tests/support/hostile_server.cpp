#include "support/hostile_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include "demo-print-server/https_server.h"

namespace testsupport {

namespace {

struct NamedMode {
  Hostility mode;
  std::string_view name;
};

constexpr NamedMode kModes[] = {
    {Hostility::ok, "ok"},
    {Hostility::silentTcp, "silent-tcp"},
    {Hostility::silentTls, "silent-tls"},
    {Hostility::trickleHead, "trickle-head"},
    {Hostility::trickleBody, "trickle-body"},
    {Hostility::hugeHead, "huge-head"},
    {Hostility::continueFlood, "continue-flood"},
    {Hostility::chunkGarbage, "chunk-garbage"},
    {Hostility::chunkOverflow, "chunk-overflow"},
    {Hostility::missingLastChunk, "missing-last-chunk"},
    {Hostility::shortContentLength, "short-content-length"},
    {Hostility::conflictingContentLength, "conflicting-content-length"},
    {Hostility::closeDelimitedNotify, "close-delimited-notify"},
    {Hostility::closeDelimitedBare, "close-delimited-bare"},
    {Hostility::http09, "http09"},
    {Hostility::redirectLoop, "redirect-loop"},
    {Hostility::redirectScheme, "redirect-scheme"},
    {Hostility::bigBody, "big-body"},
    {Hostility::unwantedBody, "unwanted-body"},
};

}  // namespace

// Records the SNI of each handshake; a name with a final dot is refused, as
// strict TLS servers do (RFC 6066 forbids it).
int HostileServer::onServerName(ssl_st* ssl, int* alert, void* arg) {
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  const std::string text = name ? name : "";
  auto* server = static_cast<HostileServer*>(arg);
  {
    const std::lock_guard lock(server->mu_);
    server->serverNames_.push_back(text);
  }
  if (!text.empty() && text.back() == '.') {
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  return SSL_TLSEXT_ERR_OK;
}

std::string_view hostilityName(Hostility mode) {
  for (const auto& m : kModes)
    if (m.mode == mode) return m.name;
  return "?";
}

std::optional<Hostility> hostilityByName(std::string_view name) {
  for (const auto& m : kModes)
    if (m.name == name) return m.mode;
  return std::nullopt;
}

std::vector<Hostility> allHostilities() {
  std::vector<Hostility> out;
  for (const auto& m : kModes) out.push_back(m.mode);
  return out;
}

struct HostileServer::Connection {
  int fd = -1;
  SSL* ssl = nullptr;
  std::thread thread;

  // Blocking writes and reads over TLS or plain TCP; false once the peer
  // is gone or the server stops.
  bool send(std::string_view data) {
    while (!data.empty()) {
      const int piece = static_cast<int>(std::min<size_t>(data.size(), 1 << 16));
      const long n = ssl ? SSL_write(ssl, data.data(), piece)
                         : ::send(fd, data.data(), static_cast<size_t>(piece), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  long receive(char* buffer, size_t size) {
    return ssl ? SSL_read(ssl, buffer, static_cast<int>(size)) : ::recv(fd, buffer, size, 0);
  }
  // Waits, saying nothing, until the peer closes or the server stops.
  void hold() {
    char buffer[4096];
    while (receive(buffer, sizeof buffer) > 0) {
    }
  }
  // Reads one request head; its Host header goes to `host`.
  bool readRequest(std::string& host) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (head.size() > 64 * 1024) return false;
      const long n = receive(buffer, sizeof buffer);
      if (n <= 0) return false;
      head.append(buffer, static_cast<size_t>(n));
    }
    for (size_t at = head.find("\r\n"); at != std::string::npos && at + 2 < head.size();) {
      const size_t end = head.find("\r\n", at + 2);
      const std::string line = head.substr(at + 2, end - at - 2);
      if (line.size() > 5 && strncasecmp(line.c_str(), "host:", 5) == 0) {
        host = line.substr(5);
        host.erase(0, host.find_first_not_of(' '));
      }
      at = end;
    }
    return true;
  }
};

HostileServer::HostileServer(Hostility mode, HostileOptions options)
    : mode_(mode), options_(std::move(options)) {}

HostileServer::~HostileServer() {
  stop();
  if (ctx_) SSL_CTX_free(ctx_);
}

bool HostileServer::start(std::string* error) {
  auto fail = [&](std::string why) {
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
    if (error) *error = std::move(why);
    return false;
  };
  std::signal(SIGPIPE, SIG_IGN);
  if (options_.tls) {
    std::string reason;
    ctx_ = demoserver::makeSelfSignedContext("hostile.test", &reason);
    if (!ctx_) return fail(reason);
    SSL_CTX_set_tlsext_servername_callback(ctx_, onServerName);
    SSL_CTX_set_tlsext_servername_arg(ctx_, this);
  }

  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, options_.address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(options_.port);
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, options_.address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(options_.port);
    length = sizeof *v6;
  } else {
    return fail("not an IP address: " + options_.address);
  }
  listenFd_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return fail(std::string("socket: ") + std::strerror(errno));
  const int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&storage), length) != 0)
    return fail("bind " + options_.address + ": " + std::strerror(errno));
  if (::listen(listenFd_, 64) != 0) return fail(std::string("listen: ") + std::strerror(errno));
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&storage), &length);
  port_ = ntohs(storage.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wakeFd_ < 0) return fail(std::string("eventfd: ") + std::strerror(errno));
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return true;
}

void HostileServer::stop() {
  if (!acceptThread_.joinable()) return;
  {
    const std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& c : connections_) ::shutdown(c->fd, SHUT_RDWR);
  }
  stopped_.notify_all();
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
  acceptThread_.join();
  for (auto& c : connections_) {
    c->thread.join();
    ::close(c->fd);
  }
  connections_.clear();
  ::close(listenFd_);
  ::close(wakeFd_);
  listenFd_ = wakeFd_ = -1;
}

std::size_t HostileServer::connections() const {
  const std::lock_guard lock(mu_);
  return accepted_;
}

std::vector<std::string> HostileServer::serverNames() const {
  const std::lock_guard lock(mu_);
  return serverNames_;
}

std::vector<std::string> HostileServer::hosts() const {
  const std::lock_guard lock(mu_);
  return hosts_;
}

void HostileServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++accepted_;
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    Connection& ref = *c;
    connections_.push_back(std::move(c));
    ref.thread = std::thread([this, &ref] { serve(ref); });
  }
}

void HostileServer::serve(Connection& c) {
  // Pauses between trickled bytes; false once the server stops.
  auto pause = [this] {
    std::unique_lock lock(mu_);
    return !stopped_.wait_for(lock, options_.pace, [this] { return stopping_; });
  };
  // Sends `piece` again and again at full speed up to the cap, then holds.
  // The 1xx flood is bounded by time only: it costs a sound client nothing
  // to hold, and its point is to outlast the client's time limit.
  auto flood = [&](std::string_view piece) {
    const size_t cap = mode_ == Hostility::continueFlood ? SIZE_MAX : options_.floodCap;
    const auto until = std::chrono::steady_clock::now() + options_.floodFor;
    for (size_t sent = 0; sent < cap && std::chrono::steady_clock::now() < until;
         sent += piece.size())
      if (!c.send(piece)) return;
    c.hold();
  };
  const std::string& body = options_.body;
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";

  bool open = true;
  if (mode_ == Hostility::silentTcp) {
    c.hold();
    open = false;
  } else if (ctx_) {
    c.ssl = SSL_new(ctx_);
    SSL_set_fd(c.ssl, c.fd);
    open = SSL_accept(c.ssl) == 1;
  }
  bool notify = open && c.ssl;  // close_notify on the way out
  while (open) {
    std::string host;
    if (!c.readRequest(host)) break;
    {
      const std::lock_guard lock(mu_);
      hosts_.push_back(host);
    }
    switch (mode_) {
      case Hostility::ok:
        open = c.send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + length + "\r\n" + body);
        continue;
      case Hostility::silentTcp:
      case Hostility::silentTls:
        c.hold();
        break;
      case Hostility::trickleHead: {
        const std::string head = "HTTP/1.1 200 OK\r\nX-Slow: ";
        for (size_t i = 0; pause(); ++i)
          if (!c.send(std::string_view(i < head.size() ? &head[i] : "z", 1))) break;
        break;
      }
      case Hostility::trickleBody:
        if (!c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n")) break;
        while (pause() && c.send("z")) {
        }
        break;
      case Hostility::hugeHead:
        if (c.send("HTTP/1.1 200 OK\r\n")) flood("X-Filler: " + std::string(1000, 'f') + "\r\n");
        break;
      case Hostility::continueFlood:
        flood("HTTP/1.1 100 Continue\r\n\r\n");
        break;
      case Hostility::chunkGarbage:
        c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n");
        c.hold();
        break;
      case Hostility::chunkOverflow:
        if (c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n"))
          flood(std::string(1 << 16, 'c'));
        break;
      case Hostility::missingLastChunk:
        c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
        break;
      case Hostility::shortContentLength:
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
        break;
      case Hostility::conflictingContentLength:
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!");
        c.hold();
        break;
      case Hostility::closeDelimitedNotify:
        c.send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body);
        break;
      case Hostility::closeDelimitedBare:
        c.send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body);
        notify = false;
        break;
      case Hostility::http09:
        c.send(body);
        break;
      case Hostility::redirectLoop:
        open = c.send("HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n");
        continue;
      case Hostility::redirectScheme:
        open = c.send(
            "HTTP/1.1 302 Found\r\nLocation: ftp://printer.example/url\r\nContent-Length: "
            "0\r\n\r\n");
        continue;
      case Hostility::bigBody:
        if (c.send("HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n"))
          flood(std::string(1 << 16, 'b'));
        break;
      case Hostility::unwantedBody:
        if (c.send("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 1099511627776\r\n\r\n"))
          flood(std::string(1 << 16, 'e'));
        break;
    }
    break;
  }
  if (c.ssl) {
    if (notify) SSL_shutdown(c.ssl);
    SSL_free(c.ssl);
    c.ssl = nullptr;
  }
  ERR_clear_error();
  // The socket closes with the server (stop), so that `stop` never shuts
  // down a descriptor number that was reused.
  ::shutdown(c.fd, SHUT_RDWR);
}

}  // namespace testsupport

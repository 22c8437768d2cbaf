#include "demo-print-server/https_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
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

namespace demoserver {

namespace {

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decodeQueryComponent(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string reasonFor(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// The target of a request line without scheme and authority: "https://h/p"
// gives "/p".
std::string_view originForm(std::string_view target) {
  const size_t scheme = target.find("://");
  if (target.empty() || target.front() == '/' || scheme == std::string_view::npos) return target;
  const size_t slash = target.find_first_of("/?", scheme + 3);
  if (slash == std::string_view::npos) return "/";
  return target.substr(slash);
}

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using CtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;

std::string lastTlsError(const char* what) {
  const unsigned long code = ERR_get_error();
  char text[256] = "unknown";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return std::string(what) + ": " + text;
}

}  // namespace

// ---- Request and Response helpers ----

std::string Request::header(std::string_view name) const {
  for (const auto& h : headers)
    if (equalsNoCase(h.name, name)) return h.value;
  return {};
}

std::vector<std::string> Request::headerValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : headers)
    if (equalsNoCase(h.name, name)) out.push_back(h.value);
  return out;
}

bool Request::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const Header& h) { return equalsNoCase(h.name, name); });
}

std::string Request::queryParam(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const size_t eq = pair.find('=');
    if (decodeQueryComponent(pair.substr(0, eq)) != name) continue;
    return eq == std::string_view::npos ? std::string() : decodeQueryComponent(pair.substr(eq + 1));
  }
  return {};
}

Response Response::text(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  r.body = std::move(body);
  return r;
}

Response Response::json(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
  return r;
}

Response Response::redirect(int status, std::string location) {
  Response r;
  r.status = status;
  r.headers.push_back({"Location", std::move(location)});
  return r;
}

// ---- TLS context with a certificate made on the spot ----

struct HttpsServer::Tls {
  CtxPtr ctx;
};

struct HttpsServer::Connection {
  int fd = -1;  // closed and set to -1 under the server's lock
  std::string peer;
  std::vector<std::string> alpnOffered;
  bool finished = false;
  std::thread thread;
};

namespace {

// Offers nothing but HTTP/1.1 and records what the client offered.
int selectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outLen, const unsigned char* in,
               unsigned int inLen, void*) {
  auto* offered = static_cast<std::vector<std::string>*>(SSL_get_app_data(ssl));
  bool http11 = false;
  for (unsigned int i = 0; i < inLen;) {
    const unsigned int len = in[i];
    if (i + 1 + len > inLen) break;
    std::string proto(reinterpret_cast<const char*>(in + i + 1), len);
    if (proto == "http/1.1") {
      *out = in + i + 1;
      *outLen = static_cast<unsigned char>(len);
      http11 = true;
    }
    if (offered) offered->push_back(std::move(proto));
    i += 1 + len;
  }
  return http11 ? SSL_TLSEXT_ERR_OK : SSL_TLSEXT_ERR_NOACK;
}

bool makeTlsContext(const std::string& name, CtxPtr& out, std::string& error) {
  // As the program's client does: no clean-up at exit, which would race the
  // threads of a test process that are still ending.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return error = lastTlsError("key generation"), false;
  CertPtr cert(X509_new());
  if (!cert) return error = lastTlsError("certificate"), false;
  X509_set_version(cert.get(), 2);
  uint32_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(serial & 0x7fffffff));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), subject);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  const std::string san = "DNS:" + name;
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str())) {
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
    return error = lastTlsError("signing the certificate"), false;

  CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return error = lastTlsError("TLS context"), false;
  if (SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1)
    return error = lastTlsError("installing the certificate"), false;
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_AUTO_RETRY);
  SSL_CTX_set_alpn_select_cb(ctx.get(), selectAlpn, nullptr);
  out = std::move(ctx);
  return true;
}

bool writeAll(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    const int n =
        SSL_write(ssl, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Parses "METHOD target VERSION" and the header lines; false when malformed.
bool parseHead(std::string_view head, Request& r) {
  size_t eol = head.find("\r\n");
  const std::string_view line = head.substr(0, eol);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  r.version = std::string(line.substr(sp2 + 1));
  if (r.target.empty() || r.version.rfind("HTTP/", 0) != 0) return false;
  const std::string_view origin = originForm(r.target);
  const size_t q = origin.find('?');
  r.path = std::string(origin.substr(0, q));
  if (q != std::string_view::npos) r.query = std::string(origin.substr(q + 1));
  if (r.path.empty()) r.path = "/";

  while (eol != std::string_view::npos) {
    const size_t start = eol + 2;
    eol = head.find("\r\n", start);
    const std::string_view h =
        head.substr(start, eol == std::string_view::npos ? eol : eol - start);
    if (h.empty()) continue;
    const size_t colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    r.headers.push_back({std::string(h.substr(0, colon)), std::string(trim(h.substr(colon + 1)))});
  }
  return true;
}

}  // namespace

ssl_ctx_st* makeSelfSignedContext(const std::string& name, std::string* error) {
  CtxPtr ctx;
  std::string reason;
  if (!makeTlsContext(name, ctx, reason)) {
    if (error) *error = reason;
    return nullptr;
  }
  return ctx.release();
}

// ---- Server ----

HttpsServer::HttpsServer(Handler handler, ServerOptions options)
    : handler_(std::move(handler)), options_(std::move(options)) {}

HttpsServer::~HttpsServer() { stop(); }

void HttpsServer::setHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

bool HttpsServer::start(std::string* error) {
  std::string reason;
  auto fail = [&](std::string why) {
    if (listenFd_ >= 0) ::close(listenFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    listenFd_ = wakeFd_ = -1;
    if (error) *error = std::move(why);
    return false;
  };
  if (running_) return fail("already started");

  // A peer that goes away mid-answer must end the write, not the process.
  std::signal(SIGPIPE, SIG_IGN);

  tls_ = std::make_unique<Tls>();
  if (!makeTlsContext(options_.certificateName, tls_->ctx, reason)) return fail(reason);

  // An IPv4 or an IPv6 address ("::" for every address of both).
  sockaddr_storage addr{};
  socklen_t addrLength;
  auto& v4 = reinterpret_cast<sockaddr_in&>(addr);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(addr);
  if (::inet_pton(AF_INET, options_.address.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(options_.port);
    addrLength = sizeof v4;
  } else if (::inet_pton(AF_INET6, options_.address.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(options_.port);
    addrLength = sizeof v6;
  } else {
    return fail("not an IP address: " + options_.address);
  }
  listenFd_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return fail(std::string("socket: ") + std::strerror(errno));
  const int one = 1, zero = 0;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (addr.ss_family == AF_INET6)
    ::setsockopt(listenFd_, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), addrLength) != 0)
    return fail("bind " + options_.address + ":" + std::to_string(options_.port) + ": " +
                std::strerror(errno));
  if (::listen(listenFd_, 128) != 0) return fail(std::string("listen: ") + std::strerror(errno));
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.ss_family == AF_INET ? v4.sin_port : v6.sin6_port);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wakeFd_ < 0) return fail(std::string("eventfd: ") + std::strerror(errno));

  {
    std::lock_guard lock(mu_);
    stopping_ = false;
    running_ = true;
  }
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return true;
}

void HttpsServer::stop() {
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    stopping_ = true;
  }
  changed_.notify_all();
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
  acceptThread_.join();
  ::close(listenFd_);
  ::close(wakeFd_);
  listenFd_ = wakeFd_ = -1;

  // Wake every connection thread blocked in a read; each closes its own socket.
  std::list<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard lock(mu_);
    for (auto& c : connections_)
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    connections.swap(connections_);
  }
  for (auto& c : connections) c->thread.join();
  std::lock_guard lock(mu_);
  running_ = false;
}

std::string HttpsServer::hostPort() const {
  const bool v6 = options_.address.find(':') != std::string::npos;
  return (v6 ? "[" + options_.address + "]" : options_.address) + ":" + std::to_string(port_);
}

std::string HttpsServer::url(std::string_view pathAndQuery) const {
  return "https://" + hostPort() + std::string(pathAndQuery);
}

std::vector<Request> HttpsServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t HttpsServer::requestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

std::size_t HttpsServer::connectionCount() const {
  std::lock_guard lock(mu_);
  return tlsConnections_;
}

bool HttpsServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

bool HttpsServer::pause(std::chrono::milliseconds period) {
  std::unique_lock lock(mu_);
  return !changed_.wait_for(lock, period, [&] { return stopping_; });
}

void HttpsServer::reapFinished() {
  std::list<std::unique_ptr<Connection>> done;
  {
    std::lock_guard lock(mu_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto next = std::next(it);
      if ((*it)->finished) done.splice(done.end(), connections_, it);
      it = next;
    }
  }
  for (auto& c : done) c->thread.join();
}

void HttpsServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char ip[INET6_ADDRSTRLEN] = "";
    uint16_t peerPort = 0;
    if (peer.ss_family == AF_INET6) {
      const auto& p6 = reinterpret_cast<const sockaddr_in6&>(peer);
      ::inet_ntop(AF_INET6, &p6.sin6_addr, ip, sizeof ip);
      peerPort = ntohs(p6.sin6_port);
    } else {
      const auto& p4 = reinterpret_cast<const sockaddr_in&>(peer);
      ::inet_ntop(AF_INET, &p4.sin_addr, ip, sizeof ip);
      peerPort = ntohs(p4.sin_port);
    }

    reapFinished();
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    connection->peer = std::string(ip) + ":" + std::to_string(peerPort);
    Connection& c = *connection;
    std::lock_guard lock(mu_);
    connections_.push_back(std::move(connection));
    c.thread = std::thread([this, &c] { serve(c); });
  }
}

void HttpsServer::serve(Connection& connection) {
  SSL* ssl = SSL_new(tls_->ctx.get());
  SSL_set_fd(ssl, connection.fd);
  SSL_set_app_data(ssl, &connection.alpnOffered);

  uint64_t id = 0;
  if (SSL_accept(ssl) == 1) {
    std::lock_guard lock(mu_);
    ++tlsConnections_;
    id = ++nextConnectionId_;
  }

  std::string buffer;
  char chunk[16384];
  auto readMore = [&] {
    const int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  };

  bool open = id != 0;
  while (open) {
    // The head, then a body of Content-Length bytes.
    size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > (1 << 16) || !readMore()) {
        open = false;
        break;
      }
    }
    if (!open) break;
    Request request;
    request.connectionId = id;
    request.peer = connection.peer;
    request.alpnOffered = connection.alpnOffered;
    if (!parseHead(std::string_view(buffer).substr(0, headEnd), request)) {
      writeAll(ssl, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      break;
    }
    buffer.erase(0, headEnd + 4);
    const std::string lengthText = request.header("Content-Length");
    const size_t length = lengthText.empty() ? 0 : std::strtoull(lengthText.c_str(), nullptr, 10);
    while (buffer.size() < length && open) open = readMore();
    if (!open) break;
    request.body = buffer.substr(0, length);
    buffer.erase(0, length);

    const bool clientCloses =
        equalsNoCase(request.header("Connection"), "close") || request.version == "HTTP/1.0";
    Handler handler;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      handler = handler_;
    }
    changed_.notify_all();

    Response response = handler ? handler(request) : Response::text(404, "no handler\n");
    if (response.delay.count() > 0 && !pause(response.delay)) break;
    if (response.closeWithoutAnswer) break;

    const bool closing = response.closeAfter || clientCloses;
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                       (response.reason.empty() ? reasonFor(response.status) : response.reason) +
                       "\r\n";
    bool hasLength = false;
    for (const auto& h : response.headers) {
      head += h.name + ": " + h.value + "\r\n";
      hasLength = hasLength || equalsNoCase(h.name, "Content-Length") ||
                  equalsNoCase(h.name, "Transfer-Encoding");
    }
    if (!hasLength) head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    if (closing) head += "Connection: close\r\n";
    head += "\r\n";

    const bool withBody = request.method != "HEAD";
    if (response.trickleBytes == 0) {
      open = writeAll(ssl, withBody ? head + response.body : head);
    } else {
      open = writeAll(ssl, head);
      std::string_view rest = withBody ? std::string_view(response.body) : std::string_view();
      while (open && !rest.empty()) {
        if (!pause(response.trickleInterval)) {
          open = false;
          break;
        }
        const size_t n = std::min(rest.size(), response.trickleBytes);
        open = writeAll(ssl, rest.substr(0, n));
        rest.remove_prefix(n);
      }
    }
    if (closing) break;
  }

  if (id != 0) SSL_shutdown(ssl);
  SSL_free(ssl);
  ERR_clear_error();
  std::lock_guard lock(mu_);
  ::close(connection.fd);
  connection.fd = -1;
  connection.finished = true;
}

}  // namespace demoserver

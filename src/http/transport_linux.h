// Byte streams for the Linux HTTP client: name lookup, TCP connect, a proxy's
// CONNECT tunnel and TLS over OpenSSL, every step bounded by one deadline.
// Internal to the http module.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/expected.h"

namespace http::transport {

using Clock = std::chrono::steady_clock;

// The end of an exchange's time limit, and the limit itself for messages.
struct Deadline {
  Clock::time_point at;
  std::chrono::milliseconds limit;

  bool passed() const { return Clock::now() >= at; }
  util::Error exceeded() const;
};

// Where a connection goes: a host name or IP address (an IPv6 literal in
// brackets, as in a URL) and a port.
struct Endpoint {
  std::string hostname;
  uint16_t port = 0;

  // "host:port" as a CONNECT request names it.
  std::string authority() const;
};

// A proxy that every connection crosses as a CONNECT tunnel.
struct Proxy {
  Endpoint at;
  // The value of a Proxy-Authorization header; empty for none.
  std::string authorization;
};

// One open connection to an origin. Not shared between threads.
class Stream {
 public:
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Reads what is there, up to `size` bytes; 0 when the peer has closed.
  util::Expected<size_t> read(char* data, size_t size, const Deadline& deadline);
  util::Status writeAll(std::string_view data, const Deadline& deadline);

  // For a connection kept between requests: false once the peer has closed
  // it or sent something nobody asked for.
  bool stillIdle() const;

 private:
  int fd_;
  SSL* ssl_;  // null for plain HTTP
};

// Opens a stream to `origin`, through `proxy` when given, with TLS when
// `tls` is set (the server's certificate is not verified).
util::Expected<std::unique_ptr<Stream>> open(const Endpoint& origin, bool tls, const Proxy* proxy,
                                             const Deadline& deadline);

// Prepares the TLS context; once per process, before any task starts.
void globalInit();

}  // namespace http::transport

// Byte streams for the Linux HTTP client: name lookup, TCP connect (address
// racing), a proxy's CONNECT tunnel and TLS over OpenSSL, every step bounded
// by one deadline. Internal to the http module.
#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/deadline.h"
#include "http/lookup.h"
#include "http/wire.h"
#include "util/expected.h"

namespace http::transport {

using http::Clock;
using http::Deadline;

// Where a connection goes: a host name or IP address (an IPv6 literal in
// brackets, as in a URL) and a port.
struct Endpoint {
  std::string hostname;
  uint16_t port = 0;
  // The TLS server name to send; empty for none (an address).
  std::string serverName;

  // "host:port" as a CONNECT request names it.
  std::string authority() const;
};

// A proxy that every connection crosses as a CONNECT tunnel.
struct Proxy {
  Endpoint at;
  // The value of a Proxy-Authorization header; empty for none.
  std::string authorization;
};

// What the socket BIO under OpenSSL shares with the stream.
struct SocketState;

// One open connection to an origin. Not shared between threads.
class Stream final : public wire::Source {
 public:
  Stream(int fd, SSL* ssl, std::unique_ptr<SocketState> state);
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  util::Expected<size_t> read(char* data, size_t size, const Deadline& deadline) override;
  util::Status writeAll(std::string_view data, const Deadline& deadline);

  // For a connection kept between requests: false once the peer has closed
  // it or sent something nobody asked for.
  bool stillIdle() const;

 private:
  int fd_;
  SSL* ssl_;  // null for plain HTTP
  std::unique_ptr<SocketState> state_;
};

// Opens a stream to `origin`, through `proxy` when given, with TLS when
// `tls` is set (the server's certificate is not verified).
// ".local" names are also looked up through `local`.
util::Expected<std::unique_ptr<Stream>> open(const Endpoint& origin, bool tls, const Proxy* proxy,
                                             const Deadline& deadline,
                                             const MulticastDnsLookup& local = {});

// Prepares the TLS context; once per process, before any task starts.
void globalInit();

// ---- name lookup (lookup_linux.cpp) ----

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = 0;
};

// The addresses of `hostname` (a name, or an IP literal with or without
// brackets) in the resolver's order, with `port`: literals as they are,
// localhost and names under it as loopback, names outside ".local" in their
// A-label form, others as they are; ".local" names also through `local`
// (ClientSettings::localNames). A lookup runs as a task of its own and is
// abandoned when the deadline comes first.
util::Expected<std::vector<Address>> resolve(std::string_view hostname, uint16_t port,
                                             const Deadline& deadline,
                                             const MulticastDnsLookup& local = {});

// The hostname without the brackets of an IPv6 literal.
std::string bare(std::string_view hostname);

}  // namespace http::transport

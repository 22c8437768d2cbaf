// The HTTP client interface of the system: one GET with the caller's
// headers and optional basic authentication, answered by a response held
// whole in memory. The Linux implementation (openssl_client_linux.cpp, over
// transport_linux.h) speaks HTTP/1.1 itself over OpenSSL; a Windows build
// implements the same interface over the platform's stack, and
// tests may swap in a fake where a real server cannot show a fault.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "http/lookup.h"
#include "http/request.h"
#include "http/response.h"
#include "util/expected.h"

namespace http {

struct ClientSettings {
  // One limit over the whole exchange, redirects and body included.
  std::chrono::milliseconds timeout{30000};
  // "http://host:port"; every request goes through it as a CONNECT tunnel.
  // Empty: never any proxy, whatever the environment says.
  std::string proxy;
  // The request fails when this many redirect responses have arrived.
  int maxRedirects = 10;
  // How the Linux client looks up ".local" names by multicast DNS as well
  // as through the system: what was heard from the link first, then the
  // system's resolver, and when that has no address within 250 ms, the
  // link is asked beside it and the first answer wins. Empty: the system
  // alone. The Windows client leaves ".local" names to the system's
  // resolver, which asks by multicast DNS itself.
  MulticastDnsLookup localNames = {};
};

class Client {
 public:
  virtual ~Client() = default;
  // Sends the request. Fails when no response arrived (connection, name,
  // TLS, proxy tunnel, time limit, too many redirects).
  virtual util::Expected<Response> send(const Request& request) = 0;
};

// A client with its own connection pool and no cookies; the server's
// certificate is not verified; HTTP/1.1 only.
std::unique_ptr<Client> makeClient(const ClientSettings& settings);

// Once per process, before any task starts.
void globalInit();

}  // namespace http

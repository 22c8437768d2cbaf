// A small HTTPS/1.1 server for tests and the demo: a self-signed certificate
// made in memory at start, keep-alive connections, one thread per
// connection, and one handler callback that answers every request. It
// remembers every request it saw and how many TLS connections it accepted,
// so a test can tell what crossed the wire and whether a client reused its
// connection.
//
// The server only speaks HTTP/1.1: it never selects h2 in ALPN, and records
// the protocols the client offered so a test can check them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "demo-print-server/connection_server.h"
#include "demo-print-server/http_message.h"

namespace demoserver {

using Handler = std::function<Response(const Request&)>;

struct ServerOptions {
  std::string address = "127.0.0.1";          // an IPv4 or IPv6 address; "::" takes both
  uint16_t port = 0;                          // 0: an ephemeral port
  std::string certificateName = "localhost";  // CN and DNS name of the certificate
};

class HttpsServer {
 public:
  explicit HttpsServer(Handler handler, ServerOptions options = {});
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Makes the certificate, binds, listens and starts accepting. False, with
  // the reason in `error` when given, on failure.
  bool start(std::string* error = nullptr);
  // Closes the listener and every connection and joins every thread.
  // Handlers still running finish first; delays and trickles are cut short.
  void stop();

  // Replaces the handler for requests that arrive from now on.
  void setHandler(Handler handler);

  uint16_t port() const { return server_.port(); }
  // "address:port", e.g. "127.0.0.1:40123" or "[::]:40123".
  std::string hostPort() const;
  // "https://address:port" followed by `pathAndQuery`.
  std::string url(std::string_view pathAndQuery = "/") const;

  // Every request received so far, in arrival order.
  std::vector<Request> requests() const;
  std::size_t requestCount() const;
  // TLS connections accepted so far (handshake completed).
  std::size_t connectionCount() const;
  // Waits until at least `count` requests arrived; false on time-out.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  void serve(Connection& connection);
  // Records a request and gives the handler's answer to it.
  Response respond(const Request& request);

  Handler handler_;
  ServerOptions options_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Request> requests_;
  std::size_t tlsConnections_ = 0;
  // Last, so that its threads end before what they record in goes.
  ConnectionServer server_;
};

}  // namespace demoserver

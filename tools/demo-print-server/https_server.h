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
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct ssl_ctx_st;

namespace demoserver {

// A TLS server context holding a certificate for `name` that is self-signed
// on the spot, as the server below uses; null, with the reason in `error`
// when given, on failure. The caller frees it with SSL_CTX_free.
ssl_ctx_st* makeSelfSignedContext(const std::string& name, std::string* error = nullptr);

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;
  std::string target;           // as on the request line: "/p?q" or "https://h:1/p?q"
  std::string path;             // the target's path, "/" at least
  std::string query;            // after "?", without it
  std::string version;          // "HTTP/1.1"
  std::vector<Header> headers;  // in order, repeated names kept
  std::string body;
  uint64_t connectionId = 0;             // 1 for the server's first TLS connection, and so on
  std::string peer;                      // the client's address as "ip:port"
  std::vector<std::string> alpnOffered;  // ALPN protocols the client offered

  // The first value of a header, name matched without regard to case; empty
  // when it is missing.
  std::string header(std::string_view name) const;
  // Every value of a header, in order.
  std::vector<std::string> headerValues(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // The decoded value of a query parameter ("+" and %XX); empty when missing.
  std::string queryParam(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string reason;           // empty: the usual phrase for the status
  std::vector<Header> headers;  // Content-Length is added unless given
  std::string body;

  // Wait this long before answering.
  std::chrono::milliseconds delay{0};
  // When non-zero, the body goes out in pieces of this many bytes, each
  // after a pause of trickleInterval; the head goes out at once.
  std::size_t trickleBytes = 0;
  std::chrono::milliseconds trickleInterval{0};
  // Drop the connection instead of answering.
  bool closeWithoutAnswer = false;
  // Answer with "Connection: close" and close the connection afterwards.
  bool closeAfter = false;

  static Response text(int status, std::string body);
  static Response json(int status, std::string body);
  static Response redirect(int status, std::string location);
};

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

  uint16_t port() const { return port_; }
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
  struct Connection;
  struct Tls;

  void acceptLoop();
  void serve(Connection& connection);
  bool pause(std::chrono::milliseconds period);  // false when stopping
  void reapFinished();

  Handler handler_;
  ServerOptions options_;
  std::unique_ptr<Tls> tls_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptThread_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  bool running_ = false;
  std::list<std::unique_ptr<Connection>> connections_;
  std::vector<Request> requests_;
  std::size_t tlsConnections_ = 0;
  uint64_t nextConnectionId_ = 0;
};

}  // namespace demoserver

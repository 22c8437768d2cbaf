/*
 * Runs the keep-alive HTTP exchange on each TLS connection and records what arrived.
 * ConnectionServer calls serve on a thread per connection; serve loops over readRequest, respond
 * and sendResponse until either side closes. respond stores the request before it calls the
 * handler, and wakes waitForRequests. The handler, the request list and the connection count are
 * shared by those threads and guarded by mu_, which is not held while a handler runs or data is
 * sent.
 */
#include "demo-print-server/https_server.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "util/ascii_case.h"

namespace demoserver {

namespace {

enum class Read { request, malformed, ended };

// Reads the next request of a connection into `request`: its head, then a
// body of Content-Length bytes. `buffer` keeps what arrived beyond it.
Read readRequest(Connection& connection, std::string& buffer, Request& request) {
  const size_t headEnd = connection.readHead(buffer);
  if (headEnd == std::string::npos) return Read::ended;
  if (!parseHead(std::string_view(buffer).substr(0, headEnd), request)) return Read::malformed;
  // The 4 bytes are the "\r\n\r\n" that readHead leaves out of the head's length.
  buffer.erase(0, headEnd + 4);
  const std::string lengthText = request.header("Content-Length");
  // Without a Content-Length the body is empty, and whatever follows the head is taken as the next
  // request.
  const size_t length = lengthText.empty() ? 0 : std::strtoull(lengthText.c_str(), nullptr, 10);
  while (buffer.size() < length)
    if (!connection.receiveInto(buffer)) return Read::ended;
  request.body = buffer.substr(0, length);
  // Bytes past the body belong to a request the client sent early; they stay for the next call.
  buffer.erase(0, length);
  return Read::request;
}

// Sends `response` to `request`, its body trickled when it asks for that;
// false when the connection ended or the server stopped.
bool sendResponse(Connection& connection, const Request& request, const Response& response,
                  bool closing) {
  const std::string head = responseHead(response, closing);
  // HEAD gets the same head as GET, Content-Length included, but no body.
  std::string_view body = request.method == "HEAD" ? std::string_view() : response.body;
  if (response.trickleBytes == 0) return connection.send(head + std::string(body));
  if (!connection.send(head)) return false;
  while (!body.empty()) {
    if (!connection.pause(response.trickleInterval)) return false;
    // The last piece may be shorter: 10 bytes with trickleBytes 4 go out as 4, 4 and 2.
    const size_t n = std::min(body.size(), response.trickleBytes);
    if (!connection.send(body.substr(0, n))) return false;
    body.remove_prefix(n);
  }
  return true;
}

}  // namespace

HttpsServer::HttpsServer(Handler handler, ServerOptions options)
    : handler_(std::move(handler)),
      options_(std::move(options)),
      server_([this](Connection& connection) { serve(connection); }) {}

HttpsServer::~HttpsServer() { stop(); }

void HttpsServer::setHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

bool HttpsServer::start(std::string* error) {
  std::string reason;
  TlsContext tls = makeSelfSignedContext(options_.certificateName, reason);
  if (tls && server_.start(options_.address, options_.port, std::move(tls), reason)) return true;
  if (error) *error = reason;
  return false;
}

void HttpsServer::stop() { server_.stop(); }

std::string HttpsServer::hostPort() const {
  const bool v6 = options_.address.find(':') != std::string::npos;
  // An IPv6 address needs brackets, or its own colons would run into the port's. port() is used
  // rather than options_.port, which may be 0.
  return (v6 ? "[" + options_.address + "]" : options_.address) + ":" + std::to_string(port());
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
  // The predicate is checked before the first wait, so requests that came earlier count too.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

Response HttpsServer::respond(const Request& request) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    // The copy lets the handler run without the lock, so slow handlers don't hold up other
    // connections and setHandler may be called meanwhile. Handlers can therefore run at the same
    // time and must guard what they share.
    handler = handler_;
  }
  changed_.notify_all();
  return handler ? handler(request) : Response::text(404, "no handler\n");
}

void HttpsServer::serve(Connection& connection) {
  if (!connection.startTls()) return;
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = ++tlsConnections_;
  }
  // Keep-alive: requests one after the other until either side closes.
  std::string buffer;
  for (;;) {
    // A fresh Request each time, because parseHead appends headers to those already there.
    Request request;
    request.connectionId = id;
    request.peer = connection.peer();
    request.alpnOffered = connection.alpnOffered();
    const Read read = readRequest(connection, buffer, request);
    if (read == Read::ended) return;
    if (read == Read::malformed) {
      connection.send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    // HTTP/1.0 closes after each answer unless told otherwise, so it is treated like an explicit
    // close.
    const bool clientCloses = util::equalsIgnoringCase(request.header("Connection"), "close") ||
                              request.version == "HTTP/1.0";
    const Response response = respond(request);
    if (response.delay.count() > 0 && !connection.pause(response.delay)) return;
    if (response.closeWithoutAnswer) return;
    const bool closing = response.closeAfter || clientCloses;
    // A failed send also ends the loop, as the stream is then no longer usable for another answer.
    if (!sendResponse(connection, request, response, closing) || closing) return;
  }
}

}  // namespace demoserver

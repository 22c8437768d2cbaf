/*
 * Answers plain HTTP requests by passing the target of each parsed request line to a handler and
 * sending its reply as a proxy script. serve() runs on connection threads, so the handler may be
 * called by several at once.
 */
#include "support/plain_http_server.h"

#include <chrono>
#include <utility>

#include "demo-print-server/http_message.h"

namespace testsupport {

PlainHttpServer::PlainHttpServer(Handler handler, std::string address)
    : handler_(std::move(handler)),
      address_(std::move(address)),
      server_([this](demoserver::Connection& connection) { serve(connection); }) {}

PlainHttpServer::~PlainHttpServer() { stop(); }

bool PlainHttpServer::start(std::string* error) {
  std::string reason;
  if (server_.start(address_, 0, nullptr, reason)) return true;
  if (error) *error = reason;
  return false;
}

void PlainHttpServer::stop() { server_.stop(); }

// Needs a successful start() first: port 0 there asks for a free port, so the number is not known
// earlier.
std::string PlainHttpServer::url(const std::string& path) const {
  return "http://" + address_ + ":" + std::to_string(server_.port()) + path;
}

void PlainHttpServer::serve(demoserver::Connection& connection) {
  connection.setReadTimeout(std::chrono::seconds(1));
  std::string head;
  connection.readHead(head);
  // Only the request line counts: "GET /path HTTP/1.1".
  demoserver::Request request;
  if (!demoserver::parseHead(std::string_view(head).substr(0, head.find("\r\n")), request)) return;
  // Counted before the handler runs; a request line that does not parse is neither counted nor
  // answered.
  ++requests_;
  const Reply reply = handler_(request.target);
  demoserver::Response response;
  response.status = reply.status;
  response.headers = {{"Content-Type", "application/x-ns-proxy-autoconfig"}};
  response.body = reply.body;
  connection.send(demoserver::responseHead(response, true) + reply.body);
}

}  // namespace testsupport

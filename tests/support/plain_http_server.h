// A plain-HTTP server for the tests of proxy auto-configuration scripts: on
// a loopback address, every request answered by the handler and the
// connection closed after the answer. Each connection has a thread of its
// own (demoserver::ConnectionServer), and a client that sends nothing for a
// second is let go unanswered.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "demo-print-server/connection_server.h"

namespace testsupport {

class PlainHttpServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
  };
  // Gets the request's path.
  using Handler = std::function<Reply(const std::string& path)>;

  explicit PlainHttpServer(Handler handler, std::string address = "127.0.0.1");
  ~PlainHttpServer();
  PlainHttpServer(const PlainHttpServer&) = delete;
  PlainHttpServer& operator=(const PlainHttpServer&) = delete;

  // Binds an ephemeral port, listens and starts serving; false, with the
  // reason in `error` when given, on failure.
  bool start(std::string* error = nullptr);
  void stop();

  // "http://address:port" followed by `path`.
  std::string url(const std::string& path) const;
  std::size_t requestCount() const { return requests_; }

 private:
  void serve(demoserver::Connection& connection);

  Handler handler_;
  std::string address_;
  std::atomic<std::size_t> requests_{0};
  // Last, so that its threads end before what they use goes.
  demoserver::ConnectionServer server_;
};

}  // namespace testsupport

// The core that the test servers share (the demo print server, the fault
// bed's hostile server, the plain-HTTP server of proxy scripts): a
// listening socket on an address and port (or an ephemeral port), an accept
// loop on a thread of its own, and a thread for each connection that runs
// the server's own handling of it, over TLS or plain TCP.
//
// Stopping closes the listener, shuts every connection down, which cuts
// its reads, writes and pauses short, and joins every thread. A connection's
// socket is closed by its own thread under the server's lock, so that a
// stop never shuts down a descriptor whose number went to another socket.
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

#include "demo-print-server/tls_context.h"

struct ssl_st;

namespace demoserver {

class ConnectionServer;

// One accepted connection, as the server's handling sees it. Every call
// blocks, and fails (false, or the end of the data) once the peer is gone
// or the server stops.
class Connection {
 public:
  Connection(ConnectionServer& server, int fd, std::string peer);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Completes the TLS handshake when the server speaks TLS; true at once
  // over plain TCP.
  bool startTls();
  // Sends all of `data`.
  bool send(std::string_view data);
  // Appends what arrives next to `buffer`; false at the end.
  bool receiveInto(std::string& buffer);
  // Reads into `buffer` until it holds a whole request head; the head's
  // length (without its blank line), or npos when the connection ended or
  // 64 KiB came without a blank line.
  std::size_t readHead(std::string& buffer);
  // Waits, saying nothing, until the peer closes or the server stops.
  void hold();
  // Waits `period`; false when the server stops meanwhile.
  bool pause(std::chrono::milliseconds period);
  // Gives up a read that waits longer than `limit` for its next bytes.
  void setReadTimeout(std::chrono::milliseconds limit);
  // Ends the connection without TLS's close_notify, as a server that just
  // drops the line.
  void skipCloseNotify() { closeNotify_ = false; }

  // The client's address as "ip:port".
  const std::string& peer() const { return peer_; }
  // The ALPN protocols the client offered in its handshake.
  const std::vector<std::string>& alpnOffered() const { return alpnOffered_; }

 private:
  friend class ConnectionServer;

  ConnectionServer& server_;
  int fd_;  // closed and set to -1 under the server's lock
  std::string peer_;
  ssl_st* ssl_ = nullptr;
  bool handshaken_ = false;
  bool closeNotify_ = true;
  std::vector<std::string> alpnOffered_;
  bool finished_ = false;  // under the server's lock
  std::thread thread_;
};

// The server's handling of one connection, run on the connection's own
// thread; the connection ends when it returns.
using ConnectionHandler = std::function<void(Connection&)>;

class ConnectionServer {
 public:
  explicit ConnectionServer(ConnectionHandler handler);
  ~ConnectionServer();
  ConnectionServer(const ConnectionServer&) = delete;
  ConnectionServer& operator=(const ConnectionServer&) = delete;

  // Binds `address` (IPv4 or IPv6; "::" takes both families) and `port`
  // (0: an ephemeral one), listens and starts accepting; `tls` null speaks
  // plain TCP. False, with the reason in `error`, on failure.
  bool start(const std::string& address, uint16_t port, TlsContext tls, std::string& error);
  // Closes the listener and every connection and joins every thread.
  void stop();

  uint16_t port() const { return port_; }
  // Connections accepted so far.
  std::size_t accepted() const;

 private:
  friend class Connection;

  void acceptLoop();
  void run(Connection& connection);
  void reapFinished();

  ConnectionHandler handler_;
  TlsContext tls_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptThread_;

  mutable std::mutex mu_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::list<std::unique_ptr<Connection>> connections_;
  std::size_t accepted_ = 0;
};

}  // namespace demoserver

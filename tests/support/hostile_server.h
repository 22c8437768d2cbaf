// A print server that misbehaves on purpose, for the fault bed of the HTTP
// client: each mode is one way a hostile or merely odd server on the LAN can
// answer (never, slowly, endlessly, with broken framing, in circles). It
// speaks TLS with a certificate made on the spot (or plain TCP), one thread
// per connection (demoserver::ConnectionServer), and reads each request head
// before it misbehaves.
//
// Floods and endless bodies go out at full speed up to `floodCap` bytes per
// connection or for `floodFor`, whichever ends first, and then hold the
// connection open without a word: a client that does not bound itself shows
// it in time or memory, and a test cannot run away with the machine.
//
// The tests use it in-process; tests/hostile-server/ wraps it as a program.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "demo-print-server/connection_server.h"

struct ssl_st;

namespace testsupport {

enum class Hostility {
  ok,                        // 200 with a Content-Length body; refuses an SNI with a final dot
  silentTcp,                 // accepts, never answers, no TLS handshake
  silentTls,                 // completes the handshake, reads the request, never answers
  trickleHead,               // the head one byte per `pace`, never ending
  trickleBody,               // a whole head, then the body one byte per `pace`
  hugeHead,                  // header lines at full speed, never the blank line
  continueFlood,             // "100 Continue" heads at full speed, never a final one
  chunkGarbage,              // a chunk size that is not hexadecimal
  chunkOverflow,             // chunk size ffffffffffffffff, then data at full speed
  missingLastChunk,          // one chunk, then the connection closes
  shortContentLength,        // Content-Length 100, ten bytes, close
  conflictingContentLength,  // Content-Length 5 and 6, six bytes
  closeDelimitedNotify,      // no length, body, close_notify, close
  closeDelimitedBare,        // no length, body, close without close_notify
  http09,                    // a body without any status line, then close
  redirectLoop,              // 302 to itself, for ever
  redirectScheme,            // 302 to an ftp:// URL
  bigBody,                   // 200, Content-Length far beyond any use, data at full speed
  unwantedBody,              // 500 with an endless body at full speed
};

// The mode's name as the program takes it ("continue-flood"), and back.
std::string_view hostilityName(Hostility mode);
std::optional<Hostility> hostilityByName(std::string_view name);
std::vector<Hostility> allHostilities();

struct HostileOptions {
  std::string address = "127.0.0.1";  // IPv4 or IPv6 literal
  uint16_t port = 0;                  // 0: an ephemeral port
  bool tls = true;
  std::chrono::milliseconds pace{500};                       // between trickled bytes
  std::size_t floodCap = 64u * 1024 * 1024;                  // bytes a flood sends per connection
  std::chrono::seconds floodFor{45};                         // how long a flood lasts at most
  std::string body = "https://printer.example/ipp/floor-1";  // what a good answer carries
};

class HostileServer {
 public:
  explicit HostileServer(Hostility mode, HostileOptions options = {});
  ~HostileServer();
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  // Binds, listens and starts accepting; false, with the reason in `error`
  // when given, on failure.
  bool start(std::string* error = nullptr);
  // Closes every connection (cutting floods and trickles short) and joins.
  void stop();

  uint16_t port() const { return server_.port(); }
  // Connections accepted so far.
  std::size_t connections() const;
  // The TLS server names and Host headers received, in arrival order; an
  // empty name when the client sent no server name.
  std::vector<std::string> serverNames() const;
  std::vector<std::string> hosts() const;

 private:
  void serve(demoserver::Connection& c);
  // Reads a request head and records its Host; false when none came.
  bool readRequest(demoserver::Connection& c);
  // Answers a request as the mode does; true when the connection goes on.
  bool answer(demoserver::Connection& c);
  void trickle(demoserver::Connection& c, std::string_view atOnce, std::string_view slowly) const;
  void flood(demoserver::Connection& c, std::string_view opening, std::string_view piece) const;
  static int onServerName(ssl_st* ssl, int* alert, void* arg);

  Hostility mode_;
  HostileOptions options_;

  mutable std::mutex mu_;
  std::vector<std::string> serverNames_;
  std::vector<std::string> hosts_;
  // Last, so that its threads end before what they record in goes.
  demoserver::ConnectionServer server_;
};

}  // namespace testsupport

/*
 * Runs a small TLS or plain TCP server that answers HTTP requests with one chosen fault.
 * demoserver::ConnectionServer hands each connection to serve(), which does the handshake and then
 * alternates readRequest() and answer() until one of them returns false. answer() picks the bytes
 * by mode and leaves the endless ones to trickle() and flood(). Connection threads append to
 * serverNames_ and hosts_ under mu_, while the test reads copies through the accessors.
 */
#include "support/hostile_server.h"

#include <openssl/ssl.h>

#include <cstdint>
#include <utility>

#include "demo-print-server/http_message.h"
#include "demo-print-server/tls_context.h"

namespace testsupport {

namespace {

struct NamedMode {
  Hostility mode;
  std::string_view name;
};

// The one table behind the three lookups below, so a new mode needs a row here: without it
// hostilityName() gives "?", hostilityByName() cannot find it and allHostilities() leaves it out.
constexpr NamedMode kModes[] = {
    {Hostility::ok, "ok"},
    {Hostility::silentTcp, "silent-tcp"},
    {Hostility::silentTls, "silent-tls"},
    {Hostility::trickleHead, "trickle-head"},
    {Hostility::trickleBody, "trickle-body"},
    {Hostility::hugeHead, "huge-head"},
    {Hostility::continueFlood, "continue-flood"},
    {Hostility::chunkGarbage, "chunk-garbage"},
    {Hostility::chunkOverflow, "chunk-overflow"},
    {Hostility::missingLastChunk, "missing-last-chunk"},
    {Hostility::shortContentLength, "short-content-length"},
    {Hostility::conflictingContentLength, "conflicting-content-length"},
    {Hostility::closeDelimitedNotify, "close-delimited-notify"},
    {Hostility::closeDelimitedBare, "close-delimited-bare"},
    {Hostility::http09, "http09"},
    {Hostility::redirectLoop, "redirect-loop"},
    {Hostility::redirectScheme, "redirect-scheme"},
    {Hostility::bigBody, "big-body"},
    {Hostility::unwantedBody, "unwanted-body"},
};

}  // namespace

// Records the SNI of each handshake; a name with a final dot is refused, as
// strict TLS servers do (RFC 6066 forbids it).
int HostileServer::onServerName(ssl_st* ssl, int* alert, void* arg) {
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  const std::string text = name ? name : "";
  auto* server = static_cast<HostileServer*>(arg);
  {
    // Handshakes run on the connection threads, so the list needs the lock. The name goes in
    // before the check below, which lets a test see a refused name such as "hostile.test." too.
    const std::lock_guard lock(server->mu_);
    server->serverNames_.push_back(text);
  }
  if (!text.empty() && text.back() == '.') {
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  return SSL_TLSEXT_ERR_OK;
}

std::string_view hostilityName(Hostility mode) {
  for (const auto& m : kModes)
    if (m.mode == mode) return m.name;
  return "?";
}

std::optional<Hostility> hostilityByName(std::string_view name) {
  for (const auto& m : kModes)
    if (m.name == name) return m.mode;
  return std::nullopt;
}

std::vector<Hostility> allHostilities() {
  std::vector<Hostility> out;
  for (const auto& m : kModes) out.push_back(m.mode);
  return out;
}

HostileServer::HostileServer(Hostility mode, HostileOptions options)
    : mode_(mode),
      options_(std::move(options)),
      server_([this](demoserver::Connection& c) { serve(c); }) {}

HostileServer::~HostileServer() { stop(); }

bool HostileServer::start(std::string* error) {
  std::string reason;
  auto fail = [&] {
    if (error) *error = reason;
    return false;
  };
  demoserver::TlsContext tls;
  if (options_.tls) {
    tls = demoserver::makeSelfSignedContext("hostile.test", reason);
    if (!tls) return fail();
    // The callback must be in place before server_.start(), as a client may connect at once. It is
    // static and gets this object through the argument pointer, so the object has to stay where it
    // is while the server runs.
    SSL_CTX_set_tlsext_servername_callback(tls.get(), onServerName);
    SSL_CTX_set_tlsext_servername_arg(tls.get(), this);
  }
  if (!server_.start(options_.address, options_.port, std::move(tls), reason)) return fail();
  return true;
}

void HostileServer::stop() { server_.stop(); }

std::size_t HostileServer::connections() const { return server_.accepted(); }

std::vector<std::string> HostileServer::serverNames() const {
  const std::lock_guard lock(mu_);
  return serverNames_;
}

std::vector<std::string> HostileServer::hosts() const {
  const std::lock_guard lock(mu_);
  return hosts_;
}

void HostileServer::serve(demoserver::Connection& c) {
  // Holds before the handshake and before any read, so this mode leaves nothing in serverNames_ or
  // hosts_.
  if (mode_ == Hostility::silentTcp) return c.hold();
  if (!c.startTls()) return;
  while (readRequest(c) && answer(c)) {
  }
}

bool HostileServer::readRequest(demoserver::Connection& c) {
  std::string head;
  const size_t end = c.readHead(head);
  if (end == std::string::npos) return false;
  demoserver::Request request;
  demoserver::parseHead(std::string_view(head).substr(0, end), request);
  const std::lock_guard lock(mu_);
  // One entry for each request, not for each connection: a client that follows /loop on one
  // connection adds a Host every time.
  hosts_.push_back(request.header("Host"));
  return true;
}

bool HostileServer::answer(demoserver::Connection& c) {
  const std::string& body = options_.body;
  switch (mode_) {
    case Hostility::ok:
      // Returns whether the send worked, so the connection is kept for the next request; the
      // redirect modes below do the same.
      return c.send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
    case Hostility::redirectLoop:
      return c.send("HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n");
    case Hostility::redirectScheme:
      return c.send(
          "HTTP/1.1 302 Found\r\nLocation: ftp://printer.example/url\r\nContent-Length: 0\r\n\r\n");
    case Hostility::silentTcp:
    case Hostility::silentTls:
      c.hold();
      return false;
    case Hostility::trickleHead:
      trickle(c, "", "HTTP/1.1 200 OK\r\nX-Slow: ");
      return false;
    case Hostility::trickleBody:
      trickle(c, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", "");
      return false;
    case Hostility::hugeHead:
      flood(c, "HTTP/1.1 200 OK\r\n", "X-Filler: " + std::string(1000, 'f') + "\r\n");
      return false;
    case Hostility::continueFlood:
      flood(c, "", "HTTP/1.1 100 Continue\r\n\r\n");
      return false;
    case Hostility::chunkGarbage:
      c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n");
      c.hold();
      return false;
    // The size line is the largest 64-bit value, 2^64 - 1, so a client that adds to it without a
    // check wraps round.
    case Hostility::chunkOverflow:
      flood(c, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n",
            std::string(1 << 16, 'c'));
      return false;
    case Hostility::missingLastChunk:
      c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
      return false;
    case Hostility::shortContentLength:
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
      return false;
    case Hostility::conflictingContentLength:
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!");
      c.hold();
      return false;
    // Only the close_notify sets the two modes apart, so this one turns it off and then shares the
    // send below.
    case Hostility::closeDelimitedBare:
      c.skipCloseNotify();
      [[fallthrough]];
    case Hostility::closeDelimitedNotify:
      c.send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body);
      return false;
    case Hostility::http09:
      c.send(body);
      return false;
    case Hostility::bigBody:
      flood(c, "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n",
            std::string(1 << 16, 'b'));
      return false;
    case Hostility::unwantedBody:
      flood(c, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 1099511627776\r\n\r\n",
            std::string(1 << 16, 'e'));
      return false;
  }
  return false;
}

// Sends `atOnce`, then `slowly` one byte per pace, then "z" for ever at
// that pace.
void HostileServer::trickle(demoserver::Connection& c, std::string_view atOnce,
                            std::string_view slowly) const {
  if (!atOnce.empty() && !c.send(atOnce)) return;
  // The pause comes before each byte, the first included, and the loop ends when pause() or send()
  // returns false. For trickleHead the 25 bytes of `slowly` last 12.5 seconds at the default pace,
  // then "z" lengthens the X-Slow value.
  for (size_t i = 0; c.pause(options_.pace); ++i)
    if (!c.send(i < slowly.size() ? slowly.substr(i, 1) : "z")) return;
}

// Sends `opening`, then `piece` again and again at full speed up to the
// cap, then holds. The 1xx flood is bounded by time only: it costs a sound
// client nothing to hold, and its point is to outlast the client's time
// limit.
void HostileServer::flood(demoserver::Connection& c, std::string_view opening,
                          std::string_view piece) const {
  if (!c.send(opening)) return;
  const size_t cap = mode_ == Hostility::continueFlood ? SIZE_MAX : options_.floodCap;
  const auto until = std::chrono::steady_clock::now() + options_.floodFor;
  // The cap is checked before a piece, not within it, and `opening` does not count. Under the
  // default cap of 67108864 bytes hugeHead sends 66314 pieces of 1012 bytes, 67109768 in all,
  // unless time runs out first.
  for (size_t sent = 0; sent < cap && std::chrono::steady_clock::now() < until;
       sent += piece.size())
    if (!c.send(piece)) return;
  c.hold();
}

}  // namespace testsupport

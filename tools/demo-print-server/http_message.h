// The HTTP/1.1 messages of the test servers: a request as it arrived, an
// answer with the server's ways of giving it (late, trickled, never), and
// the text of both on the wire.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace demoserver {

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

// Fills `request` from a head ("METHOD target VERSION", then header lines,
// without the blank line); false when it is malformed.
bool parseHead(std::string_view head, Request& request);

// The status line and header lines of `response`, blank line included:
// Content-Length added unless it or Transfer-Encoding is given, and
// "Connection: close" when `closing`.
std::string responseHead(const Response& response, bool closing);

}  // namespace demoserver

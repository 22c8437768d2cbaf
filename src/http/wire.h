// Reading HTTP/1.1 responses off a byte stream: heads (1xx answers dropped),
// then the body as its framing says (Content-Length, chunked with extensions
// and trailers, or up to the end of the connection). Independent of sockets
// so that it can be fuzzed whole. Internal to the http module.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "http/deadline.h"
#include "http/response.h"
#include "util/expected.h"

namespace http::wire {

// Where response bytes come from: a connection, or a test's fake.
class Source {
 public:
  virtual ~Source() = default;
  // Reads what is there, up to `size` bytes; 0 when the peer has closed.
  virtual util::Expected<size_t> read(char* data, size_t size, const Deadline& deadline) = 0;
};

// A source with the bytes read from it but not used yet, which may hold the
// start of the next response on a kept connection.
class Reader {
 public:
  explicit Reader(Source& source) : source_(source) {}

  size_t available() const { return buffer_.size() - used_; }
  std::string_view unread() const { return std::string_view(buffer_).substr(used_); }
  void consume(size_t n) { used_ += n; }
  // Reads more bytes; false at the end of the stream. Fails once the
  // deadline has passed, however fast bytes arrive.
  util::Expected<bool> fill(const Deadline& deadline);

 private:
  Source& source_;
  std::string buffer_;
  size_t used_ = 0;
};

// A failure to read a head, and whether any byte of it had arrived (a
// reused connection that the server had closed shows no byte at all).
struct HeadFailure {
  util::Error error;
  bool nothingArrived;
};

// Reads heads until a final (non-1xx) one and parses it into a response.
std::variant<Response, HeadFailure> readFinalHead(Reader& reader, const Deadline& deadline);

// Reads the body of `response` into its `body`, as its framing says, up to
// `limit` bytes: a longer body, a broken connection or broken chunk framing
// sets `bodyError`. Fails, so that the response must be discarded, when the
// framing cannot be known (conflicting or invalid Content-Length). Gives
// whether the connection can carry another request afterwards.
util::Expected<bool> readBody(Reader& reader, Response& response, size_t limit,
                              const Deadline& deadline);

// Whether the response leaves its connection open for another request
// (its protocol and Connection header).
bool keepsAlive(const Response& response);

}  // namespace http::wire

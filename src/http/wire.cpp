// The response reader of the Linux client.
//
// Everything here is driven by a server that may be hostile, so every
// resource it can make us spend is bounded: time by the deadline, looked at
// before every read whatever the rate of arrival; memory by the head limit,
// the chunk-line limit, the trailer count and the caller's body limit, and by
// dropping consumed bytes before buffering more.
#include "http/wire.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "http/text.h"
#include "util/ascii_case.h"
#include "util/render.h"

namespace http::wire {
namespace {

// Most servers refuse more than 100 KiB of header fields; so do we.
constexpr size_t maxHeadSize = 100 * 1024;
constexpr size_t maxChunkLine = 8192;
constexpr size_t maxTrailers = 100;
constexpr size_t readSize = 16384;

util::Error bodyTooLarge(size_t limit) {
  return util::Error::New(fmt::format("body exceeds the limit of {} bytes", limit));
}

// Whether a comma-separated header value lists `token`.
bool listsToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    if (util::equalsIgnoringCase(trimBlanks(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Every value of a header, joined as one comma-separated list.
std::optional<std::string> joinedValues(const Response& r, std::string_view name) {
  std::optional<std::string> joined;
  for (const Header& h : r.headers) {
    if (!util::equalsIgnoringCase(h.name, name)) continue;
    joined = joined ? *joined + "," + h.value : h.value;
  }
  return joined;
}

// The body length that the Content-Length lines give. Repeats of one value
// are that value; different values, or anything but digits, leave the
// framing unknown, which is unrecoverable (RFC 9112, section 6.3).
util::Expected<uint64_t> contentLength(std::string_view value) {
  std::optional<uint64_t> length;
  for (;;) {
    const size_t comma = value.find(',');
    const std::string_view item = trimBlanks(value.substr(0, comma));
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), n);
    if (item.empty() || ec != std::errc() || end != item.data() + item.size())
      return util::fail(util::Error::New(
          fmt::format("invalid Content-Length {}", util::quoted(std::string(item)))));
    if (length && *length != n)
      return util::fail(
          util::Error::New(fmt::format("conflicting Content-Length values {} and {}", *length, n)));
    length = n;
    if (comma == std::string_view::npos) return *length;
    value.remove_prefix(comma + 1);
  }
}

util::Status readExactly(Reader& c, uint64_t count, std::string& out, size_t limit,
                         const Deadline& deadline) {
  if (count > limit - std::min(limit, out.size())) return util::fail(bodyTooLarge(limit));
  while (count > 0) {
    if (c.available() == 0) {
      auto more = c.fill(deadline);
      if (!more) return util::fail(more.error());
      if (!*more)
        return util::fail(util::Error::New(
            fmt::format("connection closed with {} bytes of the body missing", count)));
    }
    const size_t take = static_cast<size_t>(std::min<uint64_t>(count, c.available()));
    out.append(c.unread().substr(0, take));
    c.consume(take);
    count -= take;
  }
  return util::ok();
}

util::Expected<std::string> readLine(Reader& c, const Deadline& deadline) {
  for (size_t searched = 0;;) {
    const std::string_view unread = c.unread();
    if (const size_t nl = unread.find('\n', searched); nl != std::string_view::npos) {
      std::string line(unread.substr(0, nl));
      if (!line.empty() && line.back() == '\r') line.pop_back();
      c.consume(nl + 1);
      return line;
    }
    if (unread.size() > maxChunkLine) return util::fail(util::Error::New("chunk line too long"));
    searched = unread.size();
    auto more = c.fill(deadline);
    if (!more) return util::fail(more.error());
    if (!*more) return util::fail(util::Error::New("connection closed in a chunked body"));
  }
}

util::Status readChunked(Reader& c, std::string& out, size_t limit, const Deadline& deadline) {
  for (;;) {
    auto line = readLine(c, deadline);
    if (!line) return util::fail(line.error());
    // "size[;extension...]"; extensions are ignored.
    const std::string_view sizeText =
        trimBlanks(std::string_view(*line).substr(0, line->find(';')));
    uint64_t size = 0;
    const auto [end, ec] =
        std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size, 16);
    if (sizeText.empty() || ec != std::errc() || end != sizeText.data() + sizeText.size())
      return util::fail(util::Error::New("invalid chunk size"));
    if (size == 0) break;
    if (auto read = readExactly(c, size, out, limit, deadline); !read) return read;
    auto after = readLine(c, deadline);
    if (!after) return util::fail(after.error());
    if (!after->empty()) return util::fail(util::Error::New("invalid chunk end"));
  }
  // Trailer fields, up to the blank line, are read and dropped.
  for (size_t trailers = 0;; trailers += 1) {
    auto line = readLine(c, deadline);
    if (!line) return util::fail(line.error());
    if (line->empty()) return util::ok();
    if (trailers >= maxTrailers) return util::fail(util::Error::New("too many trailer fields"));
  }
}

util::Status readToEnd(Reader& c, std::string& out, size_t limit, const Deadline& deadline) {
  for (;;) {
    if (c.available() > limit - std::min(limit, out.size())) return util::fail(bodyTooLarge(limit));
    out.append(c.unread());
    c.consume(c.available());
    auto more = c.fill(deadline);
    if (!more) return util::fail(more.error());
    if (!*more) return util::ok();
  }
}

// Fails when the bytes so far cannot begin a status line: a reply without
// one (HTTP/0.9 style, or another protocol) is no HTTP/1.x response.
util::Status checkStatusLineStart(std::string_view unread) {
  constexpr std::string_view prefix = "HTTP/";
  const size_t n = std::min(unread.size(), prefix.size());
  if (unread.substr(0, n) == prefix.substr(0, n)) return util::ok();
  return util::fail(util::Error::New(
      "no HTTP status line: the server answered with something that is not HTTP/1.x"));
}

// Reads one head, up to and without its blank line.
std::variant<std::string, HeadFailure> readHead(Reader& c, const Deadline& deadline) {
  const size_t startedWith = c.available();
  auto nothingYet = [&] { return startedWith == 0 && c.available() == 0; };
  for (size_t searchFrom = 0;;) {
    const std::string_view unread = c.unread();
    if (auto start = checkStatusLineStart(unread); !start) return HeadFailure{start.error(), false};
    const size_t end = unread.find("\n\r\n", searchFrom);
    const size_t bareEnd = unread.find("\n\n", searchFrom);
    if (end != std::string_view::npos || bareEnd != std::string_view::npos) {
      const bool crlf =
          end != std::string_view::npos && (bareEnd == std::string_view::npos || end < bareEnd);
      const size_t headLength = crlf ? end + 1 : bareEnd + 1;
      std::string head(unread.substr(0, headLength));
      c.consume(headLength + (crlf ? 2 : 1));
      return head;
    }
    if (unread.size() > maxHeadSize)
      return HeadFailure{util::Error::New("response head too large"), false};
    searchFrom = unread.size() < 2 ? 0 : unread.size() - 2;
    auto more = c.fill(deadline);
    if (!more) return HeadFailure{more.error(), nothingYet()};
    if (!*more)
      return HeadFailure{util::Error::New(nothingYet() ? "empty reply from server"
                                                       : "connection closed in the head"),
                         nothingYet()};
  }
}

}  // namespace

util::Expected<bool> Reader::fill(const Deadline& deadline) {
  if (deadline.passed()) return util::fail(deadline.exceeded());
  // Consumed bytes go first, so that a stream of small answers (a flood of
  // 1xx heads) never grows the buffer.
  if (used_ > 0) {
    buffer_.erase(0, used_);
    used_ = 0;
  }
  char chunk[readSize];
  auto n = source_.read(chunk, sizeof chunk, deadline);
  if (!n) return util::fail(n.error());
  buffer_.append(chunk, std::min(*n, sizeof chunk));
  return *n > 0;
}

std::variant<Response, HeadFailure> readFinalHead(Reader& reader, const Deadline& deadline) {
  // Informational answers come before the real one and are dropped.
  for (bool first = true;; first = false) {
    auto head = readHead(reader, deadline);
    if (auto* failure = std::get_if<HeadFailure>(&head)) {
      failure->nothingArrived = failure->nothingArrived && first;
      return std::move(*failure);
    }
    Response r;
    if (auto parsed = parseHead(std::get<std::string>(head), r); !parsed)
      return HeadFailure{parsed.error(), false};
    if (r.statusCode < 100 || r.statusCode >= 200) return r;
  }
}

bool keepsAlive(const Response& r) {
  const std::string connection = joinedValues(r, "Connection").value_or("");
  return r.protocol == "HTTP/1.1" ? !listsToken(connection, "close")
                                  : listsToken(connection, "keep-alive");
}

util::Expected<bool> readBody(Reader& reader, Response& r, size_t limit, const Deadline& deadline) {
  bool keep = keepsAlive(r);
  util::Status body = util::ok();
  if (r.statusCode == 204 || r.statusCode == 304) {
    // nothing follows the head
  } else if (const auto te = joinedValues(r, "Transfer-Encoding")) {
    // Transfer-Encoding overrides Content-Length; only a final "chunked"
    // frames the body, anything else runs to the end of the connection.
    const std::string_view last = trimBlanks(std::string_view(*te).substr(te->rfind(',') + 1));
    if (util::equalsIgnoringCase(last, "chunked")) {
      body = readChunked(reader, r.body, limit, deadline);
    } else {
      body = readToEnd(reader, r.body, limit, deadline);
      keep = false;
    }
  } else if (const auto cl = joinedValues(r, "Content-Length")) {
    auto length = contentLength(*cl);
    if (!length) return util::fail(length.error());
    body = readExactly(reader, *length, r.body, limit, deadline);
  } else {
    body = readToEnd(reader, r.body, limit, deadline);
    keep = false;
  }
  if (!body) {
    r.bodyError = body.error();
    return false;
  }
  return keep && reader.available() == 0;
}

}  // namespace http::wire

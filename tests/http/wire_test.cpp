// The response reader over a fake stream: the framing rules, the body
// bound and the deadline, without sockets.
#include "http/wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;

// Hands out `bytes` in pieces of at most `piece` bytes, then the end of the
// stream; or, when `endless`, repeats them for ever.
class FakeSource : public http::wire::Source {
 public:
  FakeSource(std::string bytes, size_t piece, bool endless = false)
      : bytes_(std::move(bytes)), piece_(piece), endless_(endless) {}
  util::Expected<size_t> read(char* data, size_t size, const http::Deadline&) override {
    if (endless_ && at_ == bytes_.size()) at_ = 0;
    const size_t n = std::min({size, piece_, bytes_.size() - at_});
    std::memcpy(data, bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string bytes_;
  size_t piece_;
  bool endless_;
  size_t at_ = 0;
};

http::Deadline within(std::chrono::milliseconds limit) {
  return {http::Clock::now() + limit, limit};
}

struct Outcome {
  bool discarded = false;  // no response at all
  int status = 0;
  std::string body;
  std::string bodyError;  // part of the body error's text; empty for none
};

Outcome readOne(const std::string& bytes, size_t piece, size_t limit = 1000) {
  FakeSource source(bytes, piece);
  http::wire::Reader reader(source);
  const auto deadline = within(5s);
  auto head = http::wire::readFinalHead(reader, deadline);
  Outcome out;
  if (auto* failure = std::get_if<http::wire::HeadFailure>(&head)) {
    out.discarded = true;
    out.bodyError = failure->error.text();
    return out;
  }
  auto response = std::get<http::Response>(head);
  out.status = response.statusCode;
  auto read = http::wire::readBody(reader, response, limit, deadline);
  if (!read) {
    return Outcome{true, 0, "", read.error().text()};
  }
  out.body = response.body;
  if (response.bodyError) out.bodyError = response.bodyError->text();
  return out;
}

struct Case {
  const char* name;
  std::string bytes;
  Outcome expected;
  size_t limit = 1000;
};

TEST(WireReader, FramingBoundsAndStatusLines) {
  // Chunked bodies whose chunk line or trailer section is as long as the
  // reader takes, and longer.
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  auto chunkLine = [&](size_t length) {  // "2;xxx…\r" of `length` bytes, then "ok"
    return chunked + "2;" + std::string(length - 3, 'x') + "\r\nok\r\n0\r\n\r\n";
  };
  auto trailers = [&](int count) {
    std::string bytes = chunked + "2\r\nok\r\n0\r\n";
    for (int i = 0; i < count; ++i) bytes += "T" + std::to_string(i) + ": x\r\n";
    return bytes + "\r\n";
  };
  const Case cases[] = {
      {"content length",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
       {false, 200, "hello", ""}},
      {"same length twice",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5, 5\r\n\r\nhello",
       {false, 200, "hello", ""}},
      {"conflicting lengths",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
       {true, 0, "", "conflicting Content-Length"}},
      {"conflicting lengths reversed",
       "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Length: 5\r\n\r\nhello!",
       {true, 0, "", "conflicting Content-Length"}},
      {"conflicting list",
       "HTTP/1.1 200 OK\r\nContent-Length: 6, 5\r\n\r\nhello!",
       {true, 0, "", "conflicting Content-Length"}},
      {"invalid length",
       "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nx",
       {true, 0, "", "invalid Content-Length"}},
      {"1xx heads dropped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       {false, 200, "ok", ""}},
      {"chunked with extensions and trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 99\r\n\r\n"
       "4;a=b\r\nWiki\r\n5 ; x\r\npedia\r\n0\r\nT: 1\r\nU: 2\r\n\r\n",
       {false, 200, "Wikipedia", ""}},
      {"chunk line of 8 KiB", chunkLine(8192), {false, 200, "ok", ""}},
      {"chunk line far beyond 8 KiB", chunkLine(20000), {false, 200, "", "chunk line too long"}},
      {"100 trailer fields", trailers(100), {false, 200, "ok", ""}},
      {"101 trailer fields", trailers(101), {false, 200, "ok", "too many trailer fields"}},
      {"chunk size overflow",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\nx",
       {false, 200, "", "invalid chunk size"}},
      {"chunk beyond the bound",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\nxxxx",
       {false, 200, "", "body exceeds the limit of 1000 bytes"}},
      {"chunks adding up beyond the bound",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
       "chunked\r\n\r\n6\r\nabcdef\r\n6\r\nabcdef\r\n0\r\n\r\n",
       {false, 200, "abcdef", "body exceeds the limit of 10 bytes"},
       10},
      {"missing last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n",
       {false, 200, "ab", "connection closed in a chunked body"}},
      {"length beyond the bound",
       "HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\nx",
       {false, 200, "", "body exceeds the limit of 1000 bytes"}},
      {"short body",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       {false, 200, "abc", "7 bytes of the body missing"}},
      {"close-delimited",
       "HTTP/1.1 200 OK\r\n\r\nup to the end",
       {false, 200, "up to the end", ""}},
      {"close-delimited beyond the bound",
       "HTTP/1.1 200 OK\r\n\r\n" + std::string(11, 'x'),
       {false, 200, "", "body exceeds the limit of 10 bytes"},
       10},
      {"no body for 204",
       "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n",
       {false, 204, "", ""}},
      {"HTTP/0.9 reply", "https://printer.example/x", {true, 0, "", "no HTTP status line"}},
      {"garbage after 1xx",
       "HTTP/1.1 100 Continue\r\n\r\nhello",
       {true, 0, "", "no HTTP status line"}},
      {"status below 100",
       "HTTP/1.1 020 OK\r\nContent-Length: 0\r\n\r\n",
       {true, 0, "", "malformed HTTP status line"}},
      {"empty reply", "", {true, 0, "", "empty reply from server"}},
      {"head cut short",
       "HTTP/1.1 200 OK\r\nContent-",
       {true, 0, "", "connection closed in the head"}},
  };
  for (const Case& c : cases) {
    for (const size_t piece : {size_t{1}, size_t{7}, size_t{4096}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const Outcome got = readOne(c.bytes, piece, c.limit);
      EXPECT_EQ(got.discarded, c.expected.discarded) << got.bodyError;
      EXPECT_EQ(got.status, c.expected.status);
      if (!c.expected.bodyError.empty() || !got.discarded) {
        EXPECT_EQ(got.body.substr(0, c.expected.body.size()), c.expected.body);
      }
      if (c.expected.bodyError.empty()) {
        EXPECT_EQ(got.bodyError, "");
      } else {
        EXPECT_NE(got.bodyError.find(c.expected.bodyError), std::string::npos) << got.bodyError;
      }
    }
  }
}

TEST(WireReader, DeadlineHoldsWhileBytesKeepArriving) {
  struct Endless {
    const char* name;
    std::string bytes;
    bool headFails;
  };
  const Endless floods[] = {
      {"1xx flood", "HTTP/1.1 100 Continue\r\n\r\n", true},
      {"body without end", "HTTP/1.1 200 OK\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", false},
  };
  for (const Endless& f : floods) {
    SCOPED_TRACE(f.name);
    // Every read returns at once: only a deadline looked at on every step
    // ends this.
    FakeSource source(f.bytes, 25, true);
    http::wire::Reader reader(source);
    const auto started = http::Clock::now();
    const auto deadline = within(200ms);
    auto head = http::wire::readFinalHead(reader, deadline);
    if (f.headFails) {
      auto* failure = std::get_if<http::wire::HeadFailure>(&head);
      ASSERT_NE(failure, nullptr);
      EXPECT_NE(failure->error.text().find("time limit"), std::string::npos);
    } else {
      auto response = std::get<http::Response>(head);
      auto read = http::wire::readBody(reader, response, size_t(-1), deadline);
      ASSERT_TRUE(read);
      ASSERT_TRUE(response.bodyError);
      EXPECT_NE(response.bodyError->text().find("time limit"), std::string::npos);
    }
    EXPECT_LT(http::Clock::now() - started, 2s);
  }
}

TEST(WireReader, KeepsTheConnectionOnlyWhenTheFramingEndedIt) {
  struct KeepCase {
    const char* bytes;
    bool keep;
  };
  const KeepCase cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", false},
      {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false},
      {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok", true},
      {"HTTP/1.1 200 OK\r\n\r\nto the end", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA", false},
  };
  for (const KeepCase& c : cases) {
    SCOPED_TRACE(c.bytes);
    FakeSource source(c.bytes, 4096);
    http::wire::Reader reader(source);
    auto head = http::wire::readFinalHead(reader, within(5s));
    auto response = std::get<http::Response>(head);
    auto keep = http::wire::readBody(reader, response, 1000, within(5s));
    ASSERT_TRUE(keep);
    EXPECT_EQ(*keep, c.keep);
  }
}

}  // namespace

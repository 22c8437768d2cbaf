// The framing between the program and its proxy-script worker: messages
// come out whole however the bytes arrive, and what a worker may not send
// is refused from its header, before any of its payload is held.
#include "proxy_script/worker_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using proxy_script::FrameReader;
using proxy_script::Message;
using proxy_script::Reader;

TEST(WorkerProtocol, MessagesSurviveAnySplit) {
  const std::string bytes = proxy_script::frame(Message::lookup, "printers.corp.example") +
                            proxy_script::frame(Message::ready, "") +
                            proxy_script::frame(Message::answer, std::string(70000 / 2, 'p'));
  for (const size_t chunk : {size_t{1}, size_t{3}, size_t{4096}, bytes.size()}) {
    FrameReader reader(Reader::program);
    std::vector<proxy_script::Frame> frames;
    for (size_t at = 0; at < bytes.size(); at += chunk) {
      reader.append(std::string_view(bytes).substr(at, chunk));
      for (;;) {
        auto next = reader.next();
        ASSERT_TRUE(next) << next.error().text();
        if (!*next) break;
        frames.push_back(std::move(**next));
      }
    }
    ASSERT_EQ(frames.size(), 3u) << chunk;
    EXPECT_EQ(frames[0].type, Message::lookup);
    EXPECT_EQ(frames[0].payload, "printers.corp.example");
    EXPECT_EQ(frames[1].type, Message::ready);
    EXPECT_EQ(frames[2].payload.size(), 35000u);
    EXPECT_FALSE(reader.partial());
  }
}

TEST(WorkerProtocol, RefusesWhatTheOtherSideMayNotSend) {
  struct Case {
    Reader reader;
    std::string bytes;
    const char* error;
  };
  const Case cases[] = {
      {Reader::program, "HTTP/1.1", "a message of an unknown type (byte 72)"},
      {Reader::program, std::string("\0", 1), "unknown type (byte 0)"},
      // The worker's own kinds of message are not the program's to read,
      // and the other way round.
      {Reader::program, proxy_script::frame(Message::script, "x"), "unknown type (byte 83)"},
      {Reader::worker, proxy_script::frame(Message::answer, "DIRECT"), "unknown type (byte 80)"},
      // Over its type's cap, from the header alone.
      {Reader::program, std::string("P\xff\xff\xff\xff", 5),
       "a message of 4294967295 bytes, over its limit of 65536"},
      {Reader::program, std::string("R\x01\0\0\0", 5), "over its limit of 0"},
      {Reader::program, std::string("D\xfe\0\0\0", 5),
       "a message of 254 bytes, over its limit of 253"},
      {Reader::program, std::string("T\x01\x02\0\0", 5), "over its limit of 512"},
  };
  for (const auto& c : cases) {
    FrameReader reader(c.reader);
    reader.append(c.bytes);
    const auto next = reader.next();
    ASSERT_FALSE(next) << c.error;
    EXPECT_NE(next.error().text().find(c.error), std::string::npos) << next.error().text();
  }
}

TEST(WorkerProtocol, Payloads) {
  const std::string question =
      proxy_script::questionPayload(1500ms, "https://www.example.com/", "www.example.com");
  const auto parsed = proxy_script::parseQuestion(question);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->budget, 1500ms);
  EXPECT_EQ(parsed->url, "https://www.example.com/");
  EXPECT_EQ(parsed->host, "www.example.com");
  // A past deadline is no time left, never a negative number read as huge.
  const std::string late = proxy_script::scriptPayload(-5ms, "x");
  EXPECT_EQ(proxy_script::parseScript(late)->budget, 0ms);
  // A URL length past the payload's end, and parts missing.
  EXPECT_FALSE(proxy_script::parseQuestion(question.substr(0, 10)));
  EXPECT_FALSE(proxy_script::parseQuestion("abc"));
  EXPECT_FALSE(proxy_script::parseScript("ab"));
  EXPECT_FALSE(proxy_script::parseFailed(""));
  const std::string failed = proxy_script::failedPayload(true, "boom");
  const auto failure = proxy_script::parseFailed(failed);
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->done);
  EXPECT_EQ(failure->error, "boom");
}

}  // namespace

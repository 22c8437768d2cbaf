// Host names on the wire: A-label conversion, the ".local" rule, and the
// bounded lookup that other modules use.
#include "http/lookup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "http/idna.h"
#include "http/request.h"

namespace {

using namespace std::chrono_literals;

TEST(AsciiHostName, ConvertsNonAsciiNamesToALabels) {
  struct Case {
    const char* host;
    const char* ascii;  // null: no A-label form
  };
  const Case cases[] = {
      {"printers.example", "printers.example"},
      {"Printers.Example", "Printers.Example"},  // ASCII names go as they are
      {"b\xC3\xBCro.example", "xn--bro-hoa.example"},
      {"B\xC3\x9CRO.example", "xn--bro-hoa.example"},  // mapped to lower case first
      {"b\xC3\xBCro.example.", "xn--bro-hoa.example."},
      {"a\xFF.example", nullptr},                     // not UTF-8
      {"\xE2\x98\x83\xE2\x80\x8D.example", nullptr},  // a joiner where none may stand
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const auto ascii = http::asciiHostName(c.host);
    if (c.ascii) {
      ASSERT_TRUE(ascii) << ascii.error().text();
      EXPECT_EQ(*ascii, c.ascii);
    } else {
      EXPECT_FALSE(ascii) << *ascii;
    }
  }
}

TEST(AsciiHostName, RequestWithoutAnALabelFormFailsUnlessLocal) {
  EXPECT_TRUE(http::Request::create("https://b\xC3\xBCro.example:9164/p"));
  EXPECT_FALSE(http::Request::create("https://a\xFF.example:9164/p"));
  // Multicast DNS names are looked up as UTF-8, whatever they hold.
  EXPECT_TRUE(http::Request::create("https://a\xFF.local:9164/p"));
  EXPECT_TRUE(http::isMulticastDnsName("Drucker.LOCAL."));
  EXPECT_FALSE(http::isMulticastDnsName("local"));
  EXPECT_FALSE(http::isMulticastDnsName("printers.localnet"));
}

TEST(LookupHost, LiteralsAndLocalhostNeedNoResolver) {
  const auto later = std::chrono::steady_clock::now() + 5s;
  EXPECT_EQ(*http::lookupHost("192.0.2.1", later), std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(*http::lookupHost("[2001:db8::1]", later), std::vector<std::string>{"2001:db8::1"});
  EXPECT_EQ(*http::lookupHost("printers.localhost.", later),
            (std::vector<std::string>{"127.0.0.1", "::1"}));
  // Answered even with no time left: nothing waits on a resolver.
  EXPECT_TRUE(http::lookupHost("192.0.2.1", std::chrono::steady_clock::now() - 1s));
}

TEST(LookupHost, FailsForNamesWithoutAnswerOrTime) {
  const auto now = std::chrono::steady_clock::now();
  const auto late = http::lookupHost("printers.example", now - 1s);
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().text().find("time limit"), std::string::npos) << late.error().text();
  EXPECT_FALSE(http::lookupHost("a\xFF.example", now + 5s));
}

}  // namespace

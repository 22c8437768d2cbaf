#include "http/url.h"

#include <gtest/gtest.h>

#include <string>

#include "http/redact.h"
#include "http/redirects.h"
#include "http/request.h"

namespace {

struct UrlCase {
  const char* text;
  const char* scheme;
  bool hasAuthority;
  const char* host;
  const char* hostname;
  const char* port;
  const char* path;
  const char* query;
  const char* userinfo;
};

TEST(ParseUrl, SplitsTheParts) {
  const UrlCase cases[] = {
      {"https://10.1.2.4:9164/x", "https", true, "10.1.2.4:9164", "10.1.2.4", "9164", "/x", "", ""},
      {"https://10.1.2.5", "https", true, "10.1.2.5", "10.1.2.5", "", "", "", ""},
      {"HTTPS://Srv1:9164/printer-url?printerName=A+B&locale=en#top", "https", true, "Srv1:9164",
       "Srv1", "9164", "/printer-url", "printerName=A+B&locale=en", ""},
      {"https://[::1]:8443/p", "https", true, "[::1]:8443", "[::1]", "8443", "/p", "", ""},
      {"http://user:pw@proxy.lan:3128", "http", true, "proxy.lan:3128", "proxy.lan", "3128", "", "",
       "user:pw"},
      {"//h:1/p?q", "", true, "h:1", "h", "1", "/p", "q", ""},
      {"srv1", "", false, "", "", "", "srv1", "", ""},
      {"/printers?x=1", "", false, "", "", "", "/printers", "x=1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto url = http::parseUrl(c.text);
    ASSERT_TRUE(url) << url.error().text();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->hasAuthority, c.hasAuthority);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->hostname, c.hostname);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->query, c.query);
    EXPECT_EQ(url->userinfo, c.userinfo);
  }
}

TEST(ParseUrl, RejectsWhatNamesNoClearTarget) {
  const char* const cases[] = {
      "http://http://10.0.0.9:8080",  // a doubled scheme: host "http" with an empty port
      "https://a b/",
      "https://h:99999/",
      "https://h:8x/",
      "https://h/\x01",
      "https://[::1/",
      "https://h\\evil/",
      ":foo",
      "10.1.2.4:9164",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(http::parseUrl(text)) << text;
  }
  const auto err = http::parseUrl("http://http://10.0.0.9:8080");
  EXPECT_EQ(err.error().text(),
            "parse \"http://http://10.0.0.9:8080\": invalid port \":\" after host");
}

TEST(RedactProxyAddress, HidesEveryPasswordEvenInTextsThatDoNotParse) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://10.0.0.9:8080", "http://10.0.0.9:8080"},
      {"http://bob@proxy.lan:3128", "http://bob@proxy.lan:3128"},
      {"http://bob:s3cret@proxy.lan:3128", "http://bob:xxxxx@proxy.lan:3128"},
      {"http://bob:@proxy.lan:3128", "http://bob:xxxxx@proxy.lan:3128"},
      // The last "@" of the authority ends the user information, the first
      // ":" starts the password.
      {"http://bob:se@cr:et@proxy.lan:3128/x?y#z", "http://bob:xxxxx@proxy.lan:3128/x?y#z"},
      // Parse errors quote the address inside a longer text.
      {R"(parse "http://bob:s3cret@proxy.lan:99999": invalid port ":99999" after host)",
       R"(parse "http://bob:xxxxx@proxy.lan:99999": invalid port ":99999" after host)"},
      {R"(proxyconnect: invalid proxy address "http://bob:s3cret@:3128")",
       R"(proxyconnect: invalid proxy address "http://bob:xxxxx@:3128")"},
      {R"(parse "http://http://bob:s3cret@p:1": invalid port ":" after host)",
       R"(parse "http://http://bob:xxxxx@p:1": invalid port ":" after host)"},
      {"a http://u:p1@h1/ and https://v:p2@h2", "a http://u:xxxxx@h1/ and https://v:xxxxx@h2"},
      // A password may hold "/", "?", "#" or a blank; a path holding "@"
      // cannot be told from one and is masked too.
      {"http://bob:p/ss@proxy.lan:3128", "http://bob:xxxxx@proxy.lan:3128"},
      {R"(parse "http://bob:p?s#s w@proxy.lan:3128": invalid port ":p" after host)",
       R"(parse "http://bob:xxxxx@proxy.lan:3128": invalid port ":p" after host)"},
      {R"(invalid proxy address "http://bob:p\"w@:3128")",
       R"(invalid proxy address "http://bob:xxxxx@:3128")"},
      {"http://h:1/a:b@c", "http://h:xxxxx@c"},
      {"u:p@h:1", "u:p@h:1"},
      {"", ""},
      {"://", "://"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(http::redactProxyAddress(text), want) << text;
}

TEST(CheckAuthority, RejectsWhatWouldChangeTheUrl) {
  for (const char* ok : {"srv1", "srv1:9164", "10.0.0.5:9164", "[::1]:9164", "printers.example"})
    EXPECT_TRUE(http::checkAuthority(ok)) << ok;
  for (const char* bad : {"", "a b", "a/b", "a?b", "a#b", "u@h", "a\\b", "a\tb", "a\x7f"})
    EXPECT_FALSE(http::checkAuthority(bad)) << bad;
}

TEST(RequestCreate, WantsAnAbsoluteHttpUrlWithAHost) {
  const auto request = http::Request::create("https://srv1:9164/printers");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->url(), "https://srv1:9164/printers");
  EXPECT_EQ(request->host(), "srv1:9164");
  for (const char* bad :
       {"ftp://h/", "https:///p", "https://u:p@h/", "https://@h/", "h/p", "https://a b/printers"})
    EXPECT_FALSE(http::Request::create(bad)) << bad;
}

TEST(BasicAuthValue, EncodesUserColonPassword) {
  EXPECT_EQ(http::basicAuthValue({"Aladdin", "open sesame"}), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(http::basicAuthValue({"user", ""}), "Basic dXNlcjo=");
  EXPECT_EQ(http::basicAuthValue({"ab", ""}), "Basic YWI6");
  EXPECT_EQ(http::basicAuthValue({"", ""}), "Basic Og==");
}

TEST(SendsAuthorizationTo, SameHostOrSubdomainOnly) {
  struct Case {
    const char* first;
    const char* target;
    bool sent;
  };
  const Case cases[] = {
      {"example.com", "example.com", true},
      {"Example.COM", "example.com", true},
      {"example.com", "sub.example.com", true},
      {"example.com", "a.b.example.com", true},
      {"localhost", "sub.localhost", true},
      {"example.com", "notexample.com", false},
      {"example.com", "example.org", false},
      {"sub.example.com", "example.com", false},
      {"example.com", "example.com.evil.net", false},
      {"localhost", "127.0.0.1", false},
      {"10.0.0.1", "10.0.0.1", true},
      {"0.0.1", "10.0.0.1", false},
      {"[::1]", "[::1]", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(http::sendsAuthorizationTo(c.first, c.target), c.sent)
        << c.first << " -> " << c.target;
}

}  // namespace

/*
 * Checks isHostName against a table of names and against texts that DnsName::text() produces.
 * Names with or without the final dot pass, as do IPv4 literals, underscores and raw UTF-8, while
 * URL delimiters, ports, escapes, spaces and control bytes fail.
 */
#include "candidates/host_name.h"

#include <gtest/gtest.h>

#include "mdns/dns_message.h"

namespace discovery {
namespace {

TEST(IsHostName, OnlyWhatAHostNameHolds) {
  struct Case {
    std::string name;
    bool hostName;
  };
  // The NUL case passes its length, 12, because a plain literal would end at the NUL and test only
  // "a".
  const Case cases[] = {
      {"printsrv.corp.example.", true},
      {"PrintSrv-2.corp.example", true},
      {"_print.corp.example.", true},
      {"10.0.0.1", true},
      {"b\xc3\xbcro.example.", true},  // UTF-8: A-labels later
      {"", false},
      {"a/b.example.", false},
      {"a?b.example.", false},
      {"a#b.example.", false},
      {"user@host.example.", false},
      {"host.example:8443", false},
      {"a%2fb.example.", false},
      {"a b.example.", false},
      {"a\\.b.example.", false},
      {"[::1]", false},
      {"a*b.example.", false},
      {std::string("a\0b.example.", 12), false},
      {"a\x7f.example.", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isHostName(c.name), c.hostName) << c.name;
  // What DnsName::text() writes of a label with a dot or a control byte.
  EXPECT_FALSE(isHostName(mdns::DnsName{{"a.b", "example"}}.text()));
  EXPECT_FALSE(isHostName(mdns::DnsName{{std::string("a\x01", 2), "example"}}.text()));
}

}  // namespace
}  // namespace discovery

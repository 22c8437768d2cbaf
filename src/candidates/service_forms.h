// The two printed forms of a service instance that the log shows, for an
// mDNS entry and a DNS-SD instance alike: "%#v" (type and field names,
// texts quoted) and "%+v" (field names).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace discovery {

// What both kinds of instance have, and what follows them in an entry's
// forms (its addresses), shown as they are in both.
struct ServiceFields {
  std::string_view name;
  std::string_view service;
  std::string_view domain;
  std::string_view host;
  uint16_t port = 0;
  const std::vector<std::string>& text;
  uint32_t ttl = 0;
  std::vector<std::pair<std::string_view, std::string>> more;
};

// "type{Name:"..." ... Text:[]string{...} TTL:n ...}"
std::string sourceForm(std::string_view type, const ServiceFields& fields);

// "{Name:... Text:[...] TTL:n ...}"
std::string fieldForm(const ServiceFields& fields);

}  // namespace discovery

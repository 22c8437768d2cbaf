#include "proxy_script/answer.h"

#include <string>
#include <string_view>

#include "util/ascii_case.h"

namespace proxy_script {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimWhiteSpace(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// A host:port as a list entry may hold it: printable ASCII without the
// characters that would change what the proxy URL made from it names, and
// without "=", which the list reads as a scheme prefix.
bool isAddress(std::string_view address) {
  if (address.empty() || address.size() > 1024) return false;
  for (const char c : address) {
    if (c <= ' ' || c >= 0x7f) return false;
    if (std::string_view("/?#@\\=,;\"").find(c) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

std::string proxyListFromAnswer(std::string_view answer) {
  std::string list;
  bool first = true;
  auto add = [&](std::string_view entry) {
    if (!first) list += ';';
    list += entry;
    first = false;
  };
  while (!answer.empty()) {
    const size_t semicolon = answer.find(';');
    const std::string_view item = trimWhiteSpace(answer.substr(0, semicolon));
    answer.remove_prefix(semicolon == std::string_view::npos ? answer.size() : semicolon + 1);
    if (item.empty()) continue;  // "PROXY a:1;" ends with an empty piece

    size_t blank = 0;
    while (blank < item.size() && !isBlank(item[blank])) ++blank;
    const std::string_view keyword = item.substr(0, blank);
    const std::string_view address = trimWhiteSpace(item.substr(blank));
    if (util::equalsIgnoringCase(keyword, "DIRECT")) {
      if (address.empty()) add("");
      continue;
    }
    if (!isAddress(address)) continue;
    if (util::equalsIgnoringCase(keyword, "PROXY") || util::equalsIgnoringCase(keyword, "HTTP") ||
        util::equalsIgnoringCase(keyword, "HTTPS")) {
      add(address);
    } else if (util::equalsIgnoringCase(keyword, "SOCKS") ||
               util::equalsIgnoringCase(keyword, "SOCKS4") ||
               util::equalsIgnoringCase(keyword, "SOCKS5")) {
      add("socks=" + std::string(address));
    }
  }
  return list;
}

}  // namespace proxy_script

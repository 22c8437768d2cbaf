/*
 * Decides from the arguments alone, with no state, which statuses count as redirects and whether
 * credentials may follow one to its target.
 */
#include "http/redirects.h"

#include <algorithm>

#include "util/ascii_case.h"

namespace http {
namespace {

bool isIPv4Literal(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(),
                                      [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

}  // namespace

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool sendsAuthorizationTo(std::string_view firstHost, std::string_view targetHost) {
  if (util::equalsIgnoringCase(firstHost, targetHost)) return true;
  // An address has no subdomains, and a ":" or "%" marks an IPv6 literal.
  if (isIPv4Literal(firstHost) || targetHost.find_first_of(":%[") != std::string_view::npos)
    return false;
  // The dot test keeps to whole labels: for firstHost "a.com", "b.a.com" passes and "bba.com" does
  // not. The size test runs first so that the subtraction cannot wrap.
  return targetHost.size() > firstHost.size() + 1 &&
         targetHost[targetHost.size() - firstHost.size() - 1] == '.' &&
         util::equalsIgnoringCase(targetHost.substr(targetHost.size() - firstHost.size()),
                                  firstHost);
}

}  // namespace http

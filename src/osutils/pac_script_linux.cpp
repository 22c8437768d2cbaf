#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "http/client.h"
#include "http/request.h"
#include "http/url.h"
#include "osutils/local_file.h"
#include "osutils/pac_script.h"
#include "util/render.h"

namespace osutils {
namespace {

using Clock = std::chrono::steady_clock;

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char p, char t) {
           return p == std::tolower(static_cast<unsigned char>(t));
         });
}

// A file:// URL of this host, read with the same size limit.
util::Expected<std::string> readScriptFile(std::string_view url, std::size_t maxBytes) {
  std::string_view rest = url.substr(std::strlen("file://"));
  const size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  if (slash == std::string_view::npos || (!authority.empty() && authority != "localhost"))
    return util::fail(util::Error::New("a file URL of another host: " + util::quoted(url)));
  return readRegularFile(http::percentDecode(rest.substr(slash)), maxBytes);
}

util::Expected<std::string> downloadScript(const std::string& url, Clock::time_point deadline,
                                           std::size_t maxBytes) {
  auto request = http::Request::create(url);
  if (!request) return util::fail(request.error());
  http::ClientSettings settings;
  settings.timeout =
      std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
               std::chrono::milliseconds(1));
  settings.proxy.clear();  // never through a proxy: the script is what names one
  // Only a 200 answer's body is of use, and not past the size limit.
  request->bodyLimit = [maxBytes](int status) -> size_t { return status == 200 ? maxBytes : 0; };
  auto response = http::makeClient(settings)->send(*request);
  if (!response) return util::fail(response.error());
  if (response->statusCode != 200)
    return util::fail(util::Error::New("the server answered " + util::quoted(response->status)));
  if (response->bodyError) return util::fail(*response->bodyError);
  return std::move(response->body);
}

}  // namespace

util::Expected<std::string> fetchProxyScript(const std::string& url, Clock::time_point deadline,
                                             std::size_t maxBytes) {
  util::Expected<std::string> text = std::string();
  if (startsWithNoCase(url, "file://"))
    text = readScriptFile(url, maxBytes);
  else if (startsWithNoCase(url, "http://") || startsWithNoCase(url, "https://"))
    text = downloadScript(url, deadline, maxBytes);
  else
    text = util::fail(util::Error::New("unsupported scheme"));
  if (!text)
    return util::fail(util::Error::Wrap(
        "cannot fetch the proxy auto-configuration script " + util::quoted(url), text.error()));
  return text;
}

std::vector<std::string> hostAddresses() {
  std::vector<std::string> v4, v6;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return v4;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK))
      continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      if (inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) v4.emplace_back(text);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      if (IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr)) continue;
      if (inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text)) v6.emplace_back(text);
    }
  }
  freeifaddrs(list);
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

}  // namespace osutils

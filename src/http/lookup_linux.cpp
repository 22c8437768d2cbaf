// Name lookup for the Linux client and for lookupHost.
//
// getaddrinfo() cannot be given a time limit, so a lookup runs as a task of
// its own and the caller waits for it until the deadline; when the deadline
// comes first the lookup is abandoned and finishes unobserved. IP literals,
// the common case for mDNS answers, and localhost need no task.
//
// A ".local" name may belong to a host that the system cannot resolve (no
// multicast DNS module in its name service, as on servers and containers).
// When the program browses, it sets a multicast DNS lookup: the addresses
// already heard from the link answer at once, with the interface of a
// link-local IPv6 address; otherwise the system is asked first, and when it
// has no address within kSystemHeadStart the link is asked beside it, the
// first answer winning.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "http/failure_kind.h"
#include "http/idna.h"
#include "http/lookup.h"
#include "http/transport_linux.h"
#include "netif/address_bytes.h"
#include "util/ascii_case.h"
#include "util/tasks.h"

namespace http {
namespace transport {
namespace {

std::vector<Address> addressesOf(const addrinfo* list) {
  std::vector<Address> out;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address a;
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.length = ai->ai_addrlen;
    a.family = ai->ai_family;
    out.push_back(a);
  }
  return out;
}

// A lookup shared by the waiting caller and the tasks that run it, so
// whichever lets go last frees it.
struct Lookup {
  std::mutex mu;
  std::condition_variable done;
  bool finished = false;  // the system's lookup
  int rc = 0;
  int error = 0;
  addrinfo* result = nullptr;
  bool multicastFinished = false;
  util::Expected<std::vector<Address>> multicast = util::fail(util::Error::New("not asked"));
  ~Lookup() {
    if (result) freeaddrinfo(result);
  }
};

// How long the system's resolver has a ".local" name to itself.
constexpr auto kSystemHeadStart = std::chrono::milliseconds(250);

// The socket address of `ip` and `port`; a link-local IPv6 one with the
// interface that reaches it.
Address socketAddress(const netif::IpAddress& ip, uint16_t port) {
  Address a;
  if (ip.family == netif::Family::IPv6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    std::memcpy(&v6->sin6_addr, ip.bytes.data(), 16);
    v6->sin6_scope_id = ip.interfaceIndex;
    a.length = sizeof(sockaddr_in6);
    a.family = AF_INET6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    std::memcpy(&v4->sin_addr, ip.bytes.data(), 4);
    a.length = sizeof(sockaddr_in);
    a.family = AF_INET;
  }
  return a;
}

std::vector<Address> addressesOf(const std::vector<netif::IpAddress>& found, uint16_t port) {
  std::vector<Address> out;
  for (const auto& ip : found) out.push_back(socketAddress(ip, port));
  return out;
}

bool isLocalhostName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  constexpr std::string_view localhost = "localhost";
  if (name.size() < localhost.size()) return false;
  const std::string_view tail = name.substr(name.size() - localhost.size());
  return util::equalsIgnoringCase(tail, localhost) &&
         (name.size() == localhost.size() || name[name.size() - localhost.size() - 1] == '.');
}

std::vector<Address> loopback(uint16_t port) {
  return addressesOf({netif::IpAddress::v4({127, 0, 0, 1}),
                      netif::IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
                     port);
}

}  // namespace

std::string bare(std::string_view hostname) {
  if (hostname.size() >= 2 && hostname.front() == '[' && hostname.back() == ']')
    return std::string(hostname.substr(1, hostname.size() - 2));
  return std::string(hostname);
}

namespace {

// A literal address, or localhost and the names under it (RFC 6761), which
// no resolver is asked for; nothing for a name that needs a lookup.
std::optional<std::vector<Address>> withoutLookup(const std::string& literal, uint16_t port) {
  const std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  if (addrinfo* numeric = nullptr;
      getaddrinfo(literal.c_str(), service.c_str(), &hints, &numeric) == 0) {
    auto addresses = addressesOf(numeric);
    freeaddrinfo(numeric);
    return addresses;
  }
  if (isLocalhostName(literal)) return loopback(port);
  return std::nullopt;
}

// Starts getaddrinfo for `name` on a task of its own, which reports to `lookup`.
util::Status startSystemLookup(const std::shared_ptr<Lookup>& lookup, const std::string& name,
                               uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  return util::startTask([lookup, name, service = std::to_string(port), hints] {
    addrinfo* result = nullptr;
    const int rc = getaddrinfo(name.c_str(), service.c_str(), &hints, &result);
    const int error = errno;
    const std::lock_guard lock(lookup->mu);
    lookup->rc = rc;
    lookup->error = error;
    lookup->result = result;
    lookup->finished = true;
    lookup->done.notify_all();
  });
}

// Starts asking the link for `name` on a task of its own, which reports to
// `lookup`.
util::Status startLinkLookup(const std::shared_ptr<Lookup>& lookup,
                             const MulticastDnsLookup& multicast, const std::string& name,
                             uint16_t port, Clock::time_point until) {
  return util::startTask([lookup, multicast, name, port, until] {
    auto found = multicast(name, until, true);
    const std::lock_guard lock(lookup->mu);
    if (found && !found->empty()) {
      lookup->multicast = addressesOf(*found, port);
    } else {
      lookup->multicast =
          util::fail(found ? util::Error::New("no address") : std::move(found).error());
    }
    lookup->multicastFinished = true;
    lookup->done.notify_all();
  });
}

// Whether getaddrinfo's `rc` says the name has no address: none exists, or
// no server could tell (EAI_AGAIN, EAI_FAIL), which a caller cannot fix by
// asking again within the same limit either.
bool saysNameNotFound(int rc) {
  switch (rc) {
    case EAI_NONAME:
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
    case EAI_AGAIN:
    case EAI_FAIL:
      return true;
    default:
      return false;
  }
}

// What the system's lookup gave, once it has finished.
util::Expected<std::vector<Address>> systemAnswer(const Lookup& lookup, const std::string& name) {
  if (lookup.rc != 0) {
    const char* reason =
        lookup.rc == EAI_SYSTEM ? std::strerror(lookup.error) : gai_strerror(lookup.rc);
    const auto error = util::Error::New(fmt::format("could not resolve host {}: {}", name, reason));
    return util::fail(
        saysNameNotFound(lookup.rc) ? withFailureKind(error, FailureKind::nameNotFound) : error);
  }
  auto addresses = addressesOf(lookup.result);
  if (addresses.empty())
    return util::fail(
        withFailureKind(util::Error::New(fmt::format("could not resolve host {}", name)),
                        FailureKind::nameNotFound));
  return addresses;
}

}  // namespace

util::Expected<std::vector<Address>> resolve(std::string_view hostname, uint16_t port,
                                             const Deadline& deadline,
                                             const MulticastDnsLookup& local) {
  const std::string literal = bare(hostname);
  if (auto addresses = withoutLookup(literal, port)) return std::move(*addresses);

  // Multicast DNS names are looked up as they are, UTF-8 included; any
  // other name in its A-label form.
  std::string name = literal;
  if (!isMulticastDnsName(name)) {
    auto ascii = asciiHostName(name);
    if (!ascii) return util::fail(ascii.error());
    name = std::move(ascii).value();
  }
  if (deadline.passed()) return util::fail(deadline.exceeded());

  // What the link said about a ".local" name answers at once.
  const MulticastDnsLookup multicast = isMulticastDnsName(name) ? local : MulticastDnsLookup();
  if (multicast) {
    auto heard = multicast(name, Clock::now(), false);
    if (heard && !heard->empty()) return addressesOf(*heard, port);
  }

  auto lookup = std::make_shared<Lookup>();
  if (auto started = startSystemLookup(lookup, name, port); !started)
    return util::fail(started.error());
  std::unique_lock lock(lookup->mu);
  auto systemFound = [&] { return lookup->finished && lookup->rc == 0; };
  const auto systemAlone =
      multicast ? std::min(deadline.at, Clock::now() + kSystemHeadStart) : deadline.at;
  lookup->done.wait_until(lock, systemAlone, [&] { return lookup->finished; });

  // The system has no address (yet): the link is asked beside it, and the
  // first answer wins.
  if (multicast && !systemFound()) {
    lock.unlock();
    const auto asked = startLinkLookup(lookup, multicast, name, port, deadline.at);
    lock.lock();
    if (asked) {
      lookup->done.wait_until(lock, deadline.at, [&] {
        return systemFound() || (lookup->multicastFinished && lookup->multicast) ||
               (lookup->finished && lookup->multicastFinished);
      });
      if (!systemFound() && lookup->multicastFinished && lookup->multicast)
        return *lookup->multicast;
    }
  }
  if (!lookup->finished) return util::fail(deadline.exceeded());
  return systemAnswer(*lookup, name);
}

}  // namespace transport

util::Expected<std::vector<std::string>> lookupHost(std::string_view host,
                                                    std::chrono::steady_clock::time_point until,
                                                    const MulticastDnsLookup& localNames) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
  const Deadline deadline{until, std::max(left, std::chrono::milliseconds(0))};
  auto addresses = transport::resolve(host, 0, deadline, localNames);
  if (!addresses) return util::fail(addresses.error());
  std::vector<std::string> out;
  for (const auto& a : *addresses) {
    const auto ip = netif::IpAddress::fromBytes(
        netif::addressBytes(reinterpret_cast<const sockaddr*>(&a.storage)));
    if (!ip) continue;
    // An address the resolver names twice (a hosts file may) is one answer.
    std::string text = ip->text();
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  return out;
}

}  // namespace http

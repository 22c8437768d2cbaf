// lookupHost on Windows: getaddrinfo on a task of its own, abandoned at the
// deadline, as on Linux.
#include <fmt/format.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "http/failure_kind.h"
#include "http/idna.h"
#include "http/lookup.h"
#include "util/tasks.h"

namespace http {
namespace {

// Resolves a host to address texts under a time limit, which getaddrinfo does not take. lookupHost
// hands the name to a task and waits on a Lookup that both own, so a task left behind at the limit
// still has valid memory to write to. The task stores its results and sets finished under mu, then
// notifies; the caller reads them under the same lock.
struct Lookup {
  std::mutex mu;
  std::condition_variable done;
  bool finished = false;
  int rc = 0;
  std::vector<std::string> addresses;
};

// Takes the brackets off an IPv6 literal, "[::1]" giving "::1", the form getaddrinfo reads.
std::string bare(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

// Whether getaddrinfo's `rc` says the name has no address: none exists, or
// no server could tell, as on Linux.
bool saysNameNotFound(int rc) {
  switch (rc) {
    case EAI_NONAME:
    case EAI_NODATA:
    case EAI_AGAIN:
    case EAI_FAIL:
      return true;
    default:
      return false;
  }
}

}  // namespace

util::Expected<std::vector<std::string>> lookupHost(std::string_view host,
                                                    std::chrono::steady_clock::time_point until,
                                                    const MulticastDnsLookup&) {
  // Runs once, on the first call, even with several threads; the outcome is kept, so a failed
  // start fails later calls too.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return util::fail(util::Error::New("sockets are not available"));

  std::string name = bare(host);
  if (!isMulticastDnsName(name)) {
    auto ascii = asciiHostName(name);
    if (!ascii) return util::fail(ascii.error());
    name = std::move(ascii).value();
  }
  auto lookup = std::make_shared<Lookup>();
  auto task = util::startTask([lookup, name] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &result);
    std::vector<std::string> addresses;
    for (const addrinfo* ai = rc == 0 ? result : nullptr; ai; ai = ai->ai_next) {
      char text[INET6_ADDRSTRLEN] = "";
      const void* raw = ai->ai_family == AF_INET
                            ? static_cast<const void*>(
                                  &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr)
                            : static_cast<const void*>(
                                  &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr);
      if (inet_ntop(ai->ai_family, raw, text, sizeof text)) addresses.emplace_back(text);
    }
    if (result) freeaddrinfo(result);
    // Locked only after getaddrinfo has returned: a lock held during the lookup would keep the
    // caller from waking at its limit.
    const std::lock_guard lock(lookup->mu);
    lookup->rc = rc;
    lookup->addresses = std::move(addresses);
    lookup->finished = true;
    lookup->done.notify_all();
  });
  if (!task) return util::fail(task.error());
  std::unique_lock lock(lookup->mu);
  // The predicate covers spurious wakeups and a task that finished before the wait began; a result
  // that is already there counts even when `until` has passed.
  if (!lookup->done.wait_until(lock, until, [&] { return lookup->finished; }))
    return util::fail(withFailureKind(
        util::Error::New(fmt::format("lookup of {} abandoned at its time limit", name)),
        FailureKind::timedOut));
  // A lookup that succeeds without a usable address counts as name not found; codes outside
  // saysNameNotFound leave the error unmarked.
  if (lookup->rc != 0 || lookup->addresses.empty()) {
    const auto error = util::Error::New(fmt::format("could not resolve host {}", name));
    return util::fail(lookup->rc == 0 || saysNameNotFound(lookup->rc)
                          ? withFailureKind(error, FailureKind::nameNotFound)
                          : error);
  }
  return lookup->addresses;
}

}  // namespace http

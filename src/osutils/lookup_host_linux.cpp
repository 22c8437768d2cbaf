// The resolver call runs on a task of its own so that a resolver that never
// answers cannot hold the caller past its deadline; the lookup is then
// abandoned and finishes unobserved.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "osutils/lookup_host.h"
#include "util/render.h"
#include "util/tasks.h"

namespace http {
namespace {

// Shared by the caller and the resolver task through a shared_ptr; whichever lets go last frees
// the result. A task that finishes after the caller gave up thus still has a place to write. `mu`
// guards the fields below it.
struct Lookup {
  std::mutex mu;
  std::condition_variable done;
  bool finished = false;
  int rc = 0;
  int savedErrno = 0;
  addrinfo* result = nullptr;
  ~Lookup() {
    if (result != nullptr) freeaddrinfo(result);
  }
};

std::vector<std::string> textsOf(const addrinfo* list) {
  std::vector<std::string> texts;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    char buffer[INET6_ADDRSTRLEN] = {};
    const void* bytes = nullptr;
    if (a->ai_family == AF_INET)
      bytes = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    else if (a->ai_family == AF_INET6)
      bytes = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    if (bytes == nullptr || inet_ntop(a->ai_family, bytes, buffer, sizeof buffer) == nullptr)
      continue;
    if (std::find(texts.begin(), texts.end(), buffer) == texts.end()) texts.emplace_back(buffer);
  }
  return texts;
}

}  // namespace

util::Expected<std::vector<std::string>> lookupHost(std::string_view host,
                                                    std::chrono::steady_clock::time_point until) {
  const std::string name(host);
  if (name.empty() || name.find('\0') != std::string::npos)
    return util::fail(util::Error::New("no host name to look up: " + util::quoted(name)));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type, or the resolver would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  // Accepts only an address literal and asks no name server, so it can run on the caller's own
  // thread, and a literal is answered even when `until` has passed.
  hints.ai_flags = AI_NUMERICHOST;
  if (addrinfo* literal = nullptr; getaddrinfo(name.c_str(), nullptr, &hints, &literal) == 0) {
    auto texts = textsOf(literal);
    freeaddrinfo(literal);
    return texts;
  }
  if (std::chrono::steady_clock::now() >= until)
    return util::fail(util::Error::New("time limit exceeded looking up " + util::quoted(name)));

  hints.ai_flags = 0;
  auto lookup = std::make_shared<Lookup>();
  // The captures are copies because the task may outlive this call and the text that `host` views.
  auto started = util::startTask([lookup, name, hints] {
    addrinfo* result = nullptr;
    // Runs before the lock is taken: were `mu` held here, the caller's wait could not return at
    // its deadline, since it must get the mutex back first.
    const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &result);
    // errno belongs to the thread, so the task saves it for the caller before another call can
    // change it.
    const int savedErrno = errno;
    const std::lock_guard lock(lookup->mu);
    lookup->rc = rc;
    lookup->savedErrno = savedErrno;
    lookup->result = result;
    lookup->finished = true;
    lookup->done.notify_all();
  });
  if (!started) return util::fail(started.error());
  std::unique_lock lock(lookup->mu);
  // The predicate also covers a task that finished before the wait began, whose notification
  // nobody heard.
  if (!lookup->done.wait_until(lock, until, [&] { return lookup->finished; }))
    return util::fail(util::Error::New("time limit exceeded looking up " + util::quoted(name)));
  if (lookup->rc != 0) {
    const char* reason =
        lookup->rc == EAI_SYSTEM ? std::strerror(lookup->savedErrno) : gai_strerror(lookup->rc);
    return util::fail(
        util::Error::New(fmt::format("could not resolve host {}: {}", util::quoted(name), reason)));
  }
  auto texts = textsOf(lookup->result);
  if (texts.empty())
    return util::fail(util::Error::New("could not resolve host " + util::quoted(name)));
  return texts;
}

}  // namespace http

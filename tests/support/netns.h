// A network namespace of the test's own, so that multicast and every other
// packet a test sends stays inside it.
//
// The namespace belongs to the calling thread only: sockets it opens, threads
// it starts and programs it runs while the scope lives are inside; the rest
// of the test program is not. The destructor moves the thread back; what was
// started inside stays there. Threads of the task pool that wait for work are
// let go on the way in and out, so tasks started inside run inside, and
// tasks of later tests outside.
//
// Inside: lo up with multicast and the IPv4 multicast route on it, and a veth
// pair (pdv0, pdv1) with link-local IPv6 addresses ready at once, because the
// kernel does not loop IPv6 multicast back over lo.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

class NetnsScope {
 public:
  NetnsScope();
  ~NetnsScope();
  NetnsScope(const NetnsScope&) = delete;
  NetnsScope& operator=(const NetnsScope&) = delete;

  // False when the namespace could not be made or set up (no privilege, no
  // ip command, no IPv6); the test should then skip with skipReason(). When
  // true, both IPv4 and IPv6 multicast work inside.
  bool ok() const { return ok_; }
  const std::string& skipReason() const { return skipReason_; }

  // Runs `ip` with `args` inside the namespace ("addr", "add", ...); false,
  // with the command's output in `error`, when it fails.
  static bool ip(const std::vector<std::string>& args, std::string* error = nullptr);

  // Adds a veth pair (pdh0 with 10.99.0.1/24, pdh1) and routes `address` of
  // that network out of pdh0 to a link address that nobody holds: every
  // frame is dropped, so a connection there is never answered nor refused.
  static bool addSwallowingAddress(const std::string& address, std::string* error = nullptr);

 private:
  int previous_ = -1;
  bool ok_ = false;
  std::string skipReason_;
};

}  // namespace testsupport

// A network namespace of the test's own, so that multicast and every other
// packet a test sends stays inside it.
//
// The namespace belongs to the calling thread only: sockets it opens, threads
// it starts and programs it runs while the scope lives are inside; the rest
// of the test program is not. The destructor moves the thread back; what was
// started inside stays there.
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
  // ip command); the test should then skip with skipReason().
  bool ok() const { return ok_; }
  const std::string& skipReason() const { return skipReason_; }
  // True when IPv6 multicast works inside (the veth pair is there).
  bool ipv6Multicast() const { return ipv6_; }

  // Runs `ip` with `args` inside the namespace ("addr", "add", ...); false,
  // with the command's output in `error`, when it fails.
  static bool ip(const std::vector<std::string>& args, std::string* error = nullptr);

 private:
  int previous_ = -1;
  bool ok_ = false;
  bool ipv6_ = false;
  std::string skipReason_;
};

}  // namespace testsupport

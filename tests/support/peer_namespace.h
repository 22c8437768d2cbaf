// Another host for a test: a network namespace of its own, held by a thread
// of its own, joined to the caller's namespace by a veth pair. What the test
// runs there (sockets, `ip`) sees only that namespace: a router, a host
// beyond one, a printer on a second link. Use it from inside a NetnsScope
// or a test run under scripts/in-netns.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class PeerNamespace {
 public:
  // Makes the namespace and a veth pair: `here` in the caller's namespace
  // (down, no address), `there` inside (down, no address).
  PeerNamespace(const std::string& here, const std::string& there);
  ~PeerNamespace();
  PeerNamespace(const PeerNamespace&) = delete;
  PeerNamespace& operator=(const PeerNamespace&) = delete;

  // Empty when the namespace and its link are ready; otherwise what failed.
  const std::string& error() const { return error_; }

  // Runs `job` on the namespace's thread and returns when it is done.
  void run(const std::function<void()>& job);
  // Runs `ip` with `args` inside; false, with its output in `error`, when
  // it fails.
  bool ip(const std::vector<std::string>& args, std::string* error = nullptr);

 private:
  void serve();

  std::thread thread_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  bool over_ = false;
  int tid_ = 0;
  std::string error_;
};

// The workstation (the caller's namespace) on a link (pdr0) to a router in
// a PeerNamespace (pdr1), beyond which lie addresses of both families that
// are on no link of the workstation's: where a host two routers away, or
// anyone on the Internet, would send from. The router sends as those
// addresses itself (they are on its loopback), so a datagram from "beyond"
// keeps whatever TTL its sender gave it.
struct RouterBeyond {
  static constexpr const char* kWorkstation = "10.70.0.1";
  static constexpr const char* kWorkstation6 = "2001:db8:70::1";
  static constexpr const char* kRouter = "10.70.0.2";
  static constexpr const char* kRouter6 = "2001:db8:70::2";
  static constexpr const char* kBeyond = "10.72.0.9";
  static constexpr const char* kBeyond6 = "2001:db8:72::9";

  PeerNamespace router{"pdr0", "pdr1"};
  // Empty when the link, the addresses and the routes are ready; otherwise
  // what failed.
  std::string setUp();
};

// Sends `message` by UDP from `source` port `sourcePort` to `to` port 5353
// (addresses of either family in text form) with the given IP TTL or IPv6
// hop limit: as a responder, or someone posing as one, would. Call it where
// `source` is an address (a PeerNamespace's run()).
bool sendUdp(const std::string& source, uint16_t sourcePort, const std::string& to, int hops,
             const std::vector<uint8_t>& message);

}  // namespace testsupport

// A real dnsmasq serving only a test's records, for the DNS-SD tests: run in
// the foreground as a child of the test, inside the test's network
// namespace, on one loopback address's port 53, with no upstream server
// (no-resolv, no-hosts): a name it holds no record for is answered as no
// such name under the test's local domains. Its query log tells which
// questions reached it. Ended by its PID.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/run_process.h"

namespace testsupport {

class Dnsmasq {
 public:
  // `records`: dnsmasq configuration lines (ptr-record=..., srv-host=...,
  // txt-record=..., host-record=..., local=/corp.example/ ...).
  Dnsmasq(std::vector<std::string> records, std::string address = "127.0.0.53");
  ~Dnsmasq();
  Dnsmasq(const Dnsmasq&) = delete;
  Dnsmasq& operator=(const Dnsmasq&) = delete;

  // The dnsmasq program, or empty when it is not installed.
  static std::string program();

  // Starts it and waits until it serves; false, with the reason in `error`,
  // when it does not come up.
  bool start(std::string* error = nullptr);

  // The questions that reached it, in order: "PTR _vantrels._tcp.corp.example".
  std::vector<std::string> queries() const;

 private:
  std::vector<std::string> records_;
  std::string address_;
  TempDir dir_;
  std::unique_ptr<BackgroundProcess> process_;
};

}  // namespace testsupport

// A real tinyproxy for tests of the proxied client: started on a free
// loopback port with a configuration of its own, ended by its PID. Its log
// shows every CONNECT tunnel it opened.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "support/run_process.h"

namespace testsupport {

class Tinyproxy {
 public:
  struct Options {
    // Refuse every CONNECT tunnel (tinyproxy then answers 403).
    bool refuseTunnels = false;
    // "user password": clients must send these as basic proxy credentials.
    std::string basicAuth{};
  };

  Tinyproxy() : Tinyproxy(Options{}) {}
  explicit Tinyproxy(Options options);
  ~Tinyproxy();
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  // True when the tinyproxy program is installed.
  static bool available();

  // Starts it and waits until it accepts connections; false, with the
  // reason in `error` when given, when it does not come up.
  bool start(std::string* error = nullptr);
  void stop();

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT", the form a proxy setting takes.
  std::string url() const;
  std::string log() const;
  // Whether the log shows a CONNECT request for `hostPort` ("127.0.0.1:443").
  bool sawConnectTo(const std::string& hostPort) const;

 private:
  Options options_;
  TempDir dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace testsupport

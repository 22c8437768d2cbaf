/*
 * Writes a configuration file from the given records, runs dnsmasq on it as a child process, and
 * reads everything it learns back from the log file. The log in `dir_` is the only link between
 * the two: `start()` polls it for readiness, and `queries()` parses it afresh on each call.
 */
#include "support/dnsmasq.h"

#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

namespace testsupport {

Dnsmasq::Dnsmasq(std::vector<std::string> records, std::string address)
    : records_(std::move(records)), address_(std::move(address)) {}

Dnsmasq::~Dnsmasq() = default;  // the process's destructor kills and reaps it

std::string Dnsmasq::program() {
  for (const char* path : {"/usr/sbin/dnsmasq", "/sbin/dnsmasq", "/usr/bin/dnsmasq"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "";
}

bool Dnsmasq::start(std::string* error) {
  const std::string dnsmasq = program();
  if (dnsmasq.empty()) {
    if (error) *error = "dnsmasq is not installed (dnsmasq-base)";
    return false;
  }
  // The log settings are needed here: without `log-queries`, `queries()` would find nothing to
  // parse.
  std::string config =
      "no-resolv\nno-hosts\nno-poll\nbind-interfaces\nport=53\nlisten-address=" + address_ +
      "\nuser=root\npid-file=\nlog-queries\nlog-facility=" + dir_.file("dnsmasq.log") + "\n";
  for (const auto& line : records_) config += line + "\n";
  writeFile(dir_.file("dnsmasq.conf"), config);
  process_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{
      dnsmasq, "--keep-in-foreground", "--conf-file=" + dir_.file("dnsmasq.conf")});
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (readFile(dir_.file("dnsmasq.log")).find("started, version") != std::string::npos) {
      return true;
    }
    // A child that exits early ends the wait at once instead of using up the 10 seconds; the log's
    // text then goes into the error.
    if (!process_->running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (error) *error = "dnsmasq did not start: " + readFile(dir_.file("dnsmasq.log"));
  return false;
}

std::vector<std::string> Dnsmasq::queries() const {
  // "Dec 17 01:31:27 dnsmasq[13904]: query[PTR] _vantrels._tcp.corp.example from 127.0.0.1"
  std::vector<std::string> out;
  std::istringstream log(readFile(dir_.file("dnsmasq.log")));
  for (std::string line; std::getline(log, line);) {
    const size_t at = line.find(": query[");
    if (at == std::string::npos) continue;
    // Skips the 8 characters of ": query[", so the type starts at the "P" of "PTR".
    const size_t typeStart = at + 8;
    const size_t typeEnd = line.find(']', typeStart);
    const size_t from = line.rfind(" from ");
    // `typeEnd + 2` steps over "] " to the name; a " from " before that point would make the
    // unsigned length below wrap round.
    if (typeEnd == std::string::npos || from == std::string::npos || from < typeEnd + 2) continue;
    out.push_back(line.substr(typeStart, typeEnd - typeStart) + " " +
                  line.substr(typeEnd + 2, from - typeEnd - 2));
  }
  return out;
}

}  // namespace testsupport

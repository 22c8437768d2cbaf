// Peak memory of decoding hostile JSON bodies, in-process: each body is
// decoded in a child process of its own, whose peak resident size before and
// after the decoding gives the decoder's cost, printed beside the body's
// size. Run by hand: build/bench/bench/json_memory [megabytes]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "discovery/printer_list_json.h"
#include "discovery/refusal_json.h"
#include "discovery/server_list_json.h"

namespace {

long peakKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

struct Case {
  const char* name;
  std::function<std::string(size_t)> body;  // of about this many bytes
  std::function<bool(const std::string&)> decode;
};

bool refusal(const std::string& body) { return discovery::decodeRefusalMessage(body).has_value(); }
bool printers(const std::string& body) { return discovery::decodePrinterList(body).has_value(); }
bool servers(const std::string& body) { return discovery::decodeServerList(body).has_value(); }

// Runs one case in a child and prints its line.
void measure(const Case& c, size_t bytes) {
  const pid_t child = ::fork();
  if (child == 0) {
    const std::string body = c.body(bytes);
    const long before = peakKiB();
    const auto start = std::chrono::steady_clock::now();
    const bool decoded = c.decode(body);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const double grown = static_cast<double>(peakKiB() - before) * 1024;
    std::printf("%-48s %8.1f MB body  %8.1f MB peak growth  %5.2fx  %8.1f ms  %s\n", c.name,
                body.size() / 1e6, grown / 1e6, grown / static_cast<double>(body.size()), ms,
                decoded ? "decoded" : "refused");
    std::fflush(stdout);
    ::_exit(0);
  }
  ::waitpid(child, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t bytes = static_cast<size_t>((argc > 1 ? std::atof(argv[1]) : 10.0) * 1e6);
  const std::vector<Case> cases = {
      {"refusal: [ repeated", [](size_t n) { return std::string(n, '['); }, refusal},
      {"refusal: {\"x\": then [ repeated", [](size_t n) { return "{\"x\":" + std::string(n, '['); },
       refusal},
      {"refusal: one ASCII message",
       [](size_t n) { return "{\"message\":\"" + std::string(n, 'm') + "\"}"; }, refusal},
      {"refusal: one message of invalid bytes",
       [](size_t n) { return "{\"message\":\"" + std::string(n, '\xFF') + "\"}"; }, refusal},
      {"refusal: many small members",
       [](size_t n) {
         std::string body = "{";
         while (body.size() < n) body += "\"k\":[1,{}],";
         return body + "\"message\":\"m\"}";
       },
       refusal},
      {"printer list: [ repeated", [](size_t n) { return std::string(n, '['); }, printers},
      {"printer list: one name of invalid bytes",
       [](size_t n) { return "[{\"name\":\"" + std::string(n, '\xFF') + "\"}]"; }, printers},
      {"server list: {\"x\": then [ repeated",
       [](size_t n) { return "{\"x\":" + std::string(n, '['); }, servers},
  };
  for (const auto& c : cases) measure(c, bytes);
  return 0;
}

// Peak memory of decoding hostile JSON bodies, in-process: each body is built
// and decoded in a child process of its own, and the child's peak resident
// size over what it held before the body gives the cost in all (body
// included), printed as a multiple of the body's size. Bodies are built in
// one exact allocation, so that building them adds nothing to the peak.
// Run by hand: build/bench/bench/json_memory [megabytes]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bodies/printer_list_json.h"
#include "bodies/refusal_json.h"
#include "bodies/server_list_json.h"

namespace {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long statusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  }
  return 0;
}

struct Case {
  const char* name;
  std::function<void(std::string&, size_t)> build;  // a body of about this many bytes
  std::function<bool(const std::string&)> decode;
};

bool refusal(const std::string& body) { return discovery::decodeRefusalMessage(body).has_value(); }
bool printers(const std::string& body) { return discovery::decodePrinterList(body).has_value(); }

// `head`, `count` times `fill`, then `tail`, in one allocation.
void fillBody(std::string& body, std::string_view head, size_t count, char fill,
              std::string_view tail) {
  body.reserve(head.size() + count + tail.size());
  body.append(head).append(count, fill).append(tail);
}

// Printers of about `size` bytes each, as many as fit in `bytes` up to the
// decoder's cap on a list.
void printerBody(std::string& body, size_t bytes, size_t size) {
  const std::string description = R"(","description":"Floor 3, room 301, mono laser"})";
  const size_t count = std::min(bytes / size, discovery::kMaxPrintersPerList);
  const size_t nameLength = size > description.size() + 24 ? size - description.size() - 12 : 1;
  body.reserve(2 + count * (nameLength + description.size() + 11));
  body += '[';
  for (size_t i = 0; i < count; ++i) {
    body += i ? R"(,{"name":")" : R"({"name":")";
    const std::string number = std::to_string(i);
    body.append(nameLength - std::min(nameLength, number.size()), 'P').append(number);
    body += description;
  }
  body += ']';
}

// Runs one case in a child and prints its line.
void measure(const Case& c, size_t bytes) {
  const pid_t child = ::fork();
  if (child == 0) {
    const long before = statusKiB("VmRSS");
    std::string body;
    c.build(body, bytes);
    const auto start = std::chrono::steady_clock::now();
    const bool decoded = c.decode(body);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const double peak = static_cast<double>(statusKiB("VmHWM") - before) * 1024;
    std::printf("%-52s %8.1f MB body  %8.1f MB peak  %5.2fx  %8.1f ms  %s\n", c.name,
                body.size() / 1e6, peak / 1e6, peak / static_cast<double>(body.size()), ms,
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
      {"printer list: [ repeated", [](std::string& b, size_t n) { fillBody(b, "", n, '[', ""); },
       printers},
      {"printer list: one ASCII name, kept",
       [](std::string& b, size_t n) { fillBody(b, R"([{"name":")", n, 'n', R"("}])"); }, printers},
      {"printer list: one name of invalid bytes, kept",
       [](std::string& b, size_t n) { fillBody(b, R"([{"name":")", n, '\xFF', R"("}])"); },
       printers},
      {"printer list: one member of invalid bytes, ignored",
       [](std::string& b, size_t n) { fillBody(b, R"([{"x":")", n, '\xFF', R"("}])"); }, printers},
      {"printer list: 100-byte printers", [](std::string& b, size_t n) { printerBody(b, n, 100); },
       printers},
      {"printer list: 1000-byte printers",
       [](std::string& b, size_t n) { printerBody(b, n, 1000); }, printers},
      {"printer list: {} repeated, up to the cap",
       [](std::string& b, size_t n) {
         const size_t count = std::min(n / 3, discovery::kMaxPrintersPerList);
         b.reserve(3 * count + 1);
         b += '[';
         for (size_t i = 0; i < count; ++i) b += i ? ",{}" : "{}";
         b += ']';
       },
       printers},
      {"refusal: one ASCII message, kept",
       [](std::string& b, size_t n) { fillBody(b, R"({"message":")", n, 'm', R"("})"); }, refusal},
      {"refusal: many small members, ignored",
       [](std::string& b, size_t n) {
         b.reserve(n + 32);
         b += '{';
         while (b.size() + 11 < n) b += R"("k":[1,{}],)";
         b += R"("message":"m"})";
       },
       refusal},
  };
  for (const auto& c : cases) measure(c, bytes);
  return 0;
}

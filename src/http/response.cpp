// Reading a response head, shared by the platform clients.
#include "http/response.h"

#include <fmt/format.h>

#include <cctype>

#include "http/text.h"
#include "util/ascii_case.h"
#include "util/render.h"

namespace http {
// Only the headers are emptied up front, so on failure the status fields keep their earlier
// values; body, bodyError and requestHost are never touched.
util::Status parseHead(std::string_view head, Response& r) {
  r.headers.clear();
  bool first = true;
  while (!head.empty()) {
    const size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    // With no line end left, the rest is the last line; npos + 1 would wrap to 0 and the loop
    // would never end.
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      // "HTTP/1.1 200 OK": the protocol, then the code and reason as sent.
      const size_t sp = line.find(' ');
      const std::string_view status =
          sp == std::string_view::npos ? std::string_view() : trimBlanks(line.substr(sp + 1));
      // Three digits, the first not 0: a code below 100 has no meaning.
      const bool codeOk = status.size() >= 3 && status[0] >= '1' && status[0] <= '9' &&
                          std::isdigit(static_cast<unsigned char>(status[1])) &&
                          std::isdigit(static_cast<unsigned char>(status[2])) &&
                          (status.size() == 3 || status[3] == ' ');
      if (line.substr(0, 5) != "HTTP/" || !codeOk)
        return util::fail(
            util::Error::New(fmt::format("malformed HTTP status line {}", util::quoted(line))));
      r.protocol = std::string(line.substr(0, sp));
      r.status = std::string(status);
      // The digit checks above keep this within 100 to 999: "404" gives 4 * 100 + 0 * 10 + 4.
      r.statusCode = (status[0] - '0') * 100 + (status[1] - '0') * 10 + (status[2] - '0');
      continue;
    }
    // A blank line is skipped, not taken as the end, so fields after it still count.
    if (line.empty()) continue;
    if ((line.front() == ' ' || line.front() == '\t') && !r.headers.empty()) {
      // A folded line continues the field before it.
      r.headers.back().value += " ";
      r.headers.back().value += trimBlanks(line);
      continue;
    }
    // The first colon splits, so a value may hold more; a line without one is dropped.
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos)
      r.headers.push_back(
          {std::string(line.substr(0, colon)), std::string(trimBlanks(line.substr(colon + 1)))});
  }
  // Still set only for an empty head: a lone line end has already failed above as a malformed
  // status line.
  if (first) return util::fail(util::Error::New("empty response head"));
  return util::ok();
}

std::string Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (util::equalsIgnoringCase(h.name, name)) return h.value;
  return {};
}

}  // namespace http

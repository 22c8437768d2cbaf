/*
 * Turns the text of a request head into a Request, and a Response into its status line and header
 * lines. parseHead hands the first line to parseRequestLine, which uses originForm to cut an
 * absolute target down before splitting it into path and query, then appends one Header for each
 * further line. The query is stored as it arrived, and queryParam decodes it at each call. There
 * is no I/O and no shared state here: reading the body, timing the answer and closing the
 * connection are left to the caller.
 */
#include "demo-print-server/http_message.h"

#include <algorithm>
#include <utility>

#include "util/ascii_case.h"

namespace demoserver {

namespace {

// The result is a view into the caller's text, so it must be copied before that text goes away.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decodeQueryComponent(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' counts as an escape only when two hex digits follow: "%2F" gives 2 * 16 + 15 = 47,
    // which is '/', while "100%" and "%zz" pass through unchanged.
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct Reason {
  int status;
  const char* phrase;
};

constexpr Reason kReasons[] = {
    {200, "OK"},
    {201, "Created"},
    {204, "No Content"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {500, "Internal Server Error"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
};

std::string reasonFor(int status) {
  for (const auto& r : kReasons)
    if (r.status == status) return r.phrase;
  // A status missing from the table still needs some phrase on the status line, so 418 goes out as
  // "418 Status".
  return "Status";
}

// The target of a request line without scheme and authority: "https://h/p"
// gives "/p".
std::string_view originForm(std::string_view target) {
  const size_t scheme = target.find("://");
  if (target.empty() || target.front() == '/' || scheme == std::string_view::npos) return target;
  const size_t slash = target.find_first_of("/?", scheme + 3);
  if (slash == std::string_view::npos) return "/";
  return target.substr(slash);
}

// Fills the request line's parts of `r` from `line`; false when malformed.
bool parseRequestLine(std::string_view line, Request& r) {
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.rfind(' ');
  // The first and last spaces bound the target, so a line needs at least two. Any spaces between
  // them stay in the target. On failure `r` may already be partly filled.
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  r.version = std::string(line.substr(sp2 + 1));
  if (r.target.empty() || r.version.rfind("HTTP/", 0) != 0) return false;
  const std::string_view origin = originForm(r.target);
  const size_t q = origin.find('?');
  r.path = std::string(origin.substr(0, q));
  if (q != std::string_view::npos) r.query = std::string(origin.substr(q + 1));
  if (r.path.empty()) r.path = "/";
  return true;
}

}  // namespace

std::string Request::header(std::string_view name) const {
  for (const auto& h : headers)
    if (util::equalsIgnoringCase(h.name, name)) return h.value;
  return {};
}

std::vector<std::string> Request::headerValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : headers)
    if (util::equalsIgnoringCase(h.name, name)) out.push_back(h.value);
  return out;
}

bool Request::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const Header& h) { return util::equalsIgnoringCase(h.name, name); });
}

std::string Request::queryParam(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const size_t eq = pair.find('=');
    // Names are compared after decoding, so "printer%4Eame" matches "printerName". The first match
    // wins.
    if (decodeQueryComponent(pair.substr(0, eq)) != name) continue;
    // A parameter without "=" gives an empty value, the same result as a missing one.
    return eq == std::string_view::npos ? std::string() : decodeQueryComponent(pair.substr(eq + 1));
  }
  return {};
}

namespace {

Response withBody(int status, const char* contentType, std::string body) {
  Response r;
  r.status = status;
  r.headers.push_back({"Content-Type", contentType});
  r.body = std::move(body);
  return r;
}

}  // namespace

Response Response::text(int status, std::string body) {
  return withBody(status, "text/plain; charset=utf-8", std::move(body));
}

Response Response::json(int status, std::string body) {
  return withBody(status, "application/json", std::move(body));
}

Response Response::redirect(int status, std::string location) {
  Response r;
  r.status = status;
  r.headers.push_back({"Location", std::move(location)});
  return r;
}

bool parseHead(std::string_view head, Request& r) {
  size_t eol = head.find("\r\n");
  if (!parseRequestLine(head.substr(0, eol), r)) return false;
  // `eol` is the end of the line before the one being read; npos means that was the last. A head
  // of just a request line skips the loop and has no headers.
  while (eol != std::string_view::npos) {
    const size_t start = eol + 2;
    eol = head.find("\r\n", start);
    const std::string_view h =
        head.substr(start, eol == std::string_view::npos ? eol : eol - start);
    if (h.empty()) continue;
    const size_t colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    // Only the first colon splits the line, so "Host: h:1" keeps "h:1" as its value.
    r.headers.push_back({std::string(h.substr(0, colon)), std::string(trim(h.substr(colon + 1)))});
  }
  return true;
}

std::string responseHead(const Response& response, bool closing) {
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                     (response.reason.empty() ? reasonFor(response.status) : response.reason) +
                     "\r\n";
  bool hasLength = false;
  for (const auto& h : response.headers) {
    head += h.name + ": " + h.value + "\r\n";
    // Either header already tells the client where the body ends, so a handler that sets one keeps
    // control of the framing.
    hasLength = hasLength || util::equalsIgnoringCase(h.name, "Content-Length") ||
                util::equalsIgnoringCase(h.name, "Transfer-Encoding");
  }
  // The length is that of the whole body, even when the caller sends none of it, as for HEAD.
  if (!hasLength) head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  if (closing) head += "Connection: close\r\n";
  return head + "\r\n";
}

}  // namespace demoserver

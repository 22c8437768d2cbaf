// The HTTP client over libcurl.
//
// Each client owns one easy handle and so one connection cache: two requests
// through the same client may share a connection, two clients never do. The
// handle is used by one request at a time (a mutex guards it).
//
// Redirects are followed here, not by libcurl, for two reasons: the
// Authorization header must go only to the first host and its subdomains
// (libcurl's rule is the same host and port), and the one overall time
// limit must cover every hop, so each hop gets what is left of it.
#include <curl/curl.h>
#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/client.h"
#include "util/render.h"

namespace http {
namespace {

using Clock = std::chrono::steady_clock;

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// What one hop of a request collects from libcurl's callbacks.
struct Exchange {
  Response response;
  bool headersDone = false;  // the blank line after a final status arrived
  bool followRedirect = false;
  bool bodyRejected = false;  // readBodyFor said no: the transfer stops after the head
  const std::function<bool(int)>* readBodyFor = nullptr;
};

std::string_view trimLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t n = size * count;
  const std::string_view line = trimLine(std::string_view(data, n));
  Response& r = ex.response;

  if (line.substr(0, 5) == "HTTP/") {
    // A new status line: an earlier informational answer is forgotten.
    r.headers.clear();
    ex.headersDone = false;
    const size_t sp = line.find(' ');
    r.protocol = std::string(line.substr(0, sp));
    r.status =
        sp == std::string_view::npos ? std::string() : std::string(trimBlanks(line.substr(sp + 1)));
    r.statusCode = 0;
    for (size_t i = 0; i < r.status.size() && i < 3 && r.status[i] >= '0' && r.status[i] <= '9';
         ++i)
      r.statusCode = r.statusCode * 10 + (r.status[i] - '0');
    return n;
  }
  if (line.empty()) {
    if (r.statusCode >= 100 && r.statusCode < 200) return n;
    ex.headersDone = true;
    ex.followRedirect = isRedirect(r.statusCode) && !r.header("Location").empty();
    if (!ex.followRedirect && ex.readBodyFor && *ex.readBodyFor &&
        !(*ex.readBodyFor)(r.statusCode)) {
      ex.bodyRejected = true;
      return 0;  // stops the transfer: the body is not wanted
    }
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !r.headers.empty()) {
    r.headers.back().value += " ";
    r.headers.back().value += trimBlanks(line);
    return n;
  }
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos)
    r.headers.push_back(
        {std::string(line.substr(0, colon)), std::string(trimBlanks(line.substr(colon + 1)))});
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  ex.response.body.append(data, size * count);
  return size * count;
}

class CurlClient final : public Client {
 public:
  explicit CurlClient(ClientSettings settings)
      : settings_(std::move(settings)), easy_(curl_easy_init()) {}
  ~CurlClient() override {
    if (easy_) curl_easy_cleanup(easy_);
  }
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  util::Expected<Response> send(const Request& request) override;

 private:
  // Sets every option of one hop; the handle keeps only its connections.
  Slist prepare(const std::string& url, const Request& request, bool withAuthorization,
                long timeoutMs, Exchange& ex, char* errorBuffer);

  ClientSettings settings_;
  std::mutex mu_;
  CURL* easy_;
};

Slist CurlClient::prepare(const std::string& url, const Request& request, bool withAuthorization,
                          long timeoutMs, Exchange& ex, char* errorBuffer) {
  curl_easy_reset(easy_);
  curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errorBuffer);
  if (settings_.proxy.empty()) {
    // "" turns the proxy off, environment variables included.
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");
    curl_easy_setopt(easy_, CURLOPT_NOPROXY, "*");
  } else {
    curl_easy_setopt(easy_, CURLOPT_PROXY, settings_.proxy.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPPROXYTUNNEL, 1L);
    // "" overrides no_proxy from the environment: no host bypasses the proxy.
    curl_easy_setopt(easy_, CURLOPT_NOPROXY, "");
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  }
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &ex);

  curl_slist* list = nullptr;
  auto add = [&](const std::string& name, const std::string& value) {
    // libcurl drops a header given as "Name:"; "Name;" sends it empty.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next) list = next;
  };
  for (const Header& h : request.headers()) {
    const bool isAuthorization = curl_strequal(h.name.c_str(), "Authorization") != 0;
    if (isAuthorization && (!withAuthorization || request.basicAuth())) continue;
    add(h.name, h.value);
  }
  if (withAuthorization && request.basicAuth())
    add("Authorization", basicAuthValue(*request.basicAuth()));
  Slist headers(list);
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers.get());
  return headers;
}

util::Expected<Response> CurlClient::send(const Request& request) {
  auto failure = [&](const std::string& reason) {
    return util::fail(util::Error::Wrap(fmt::format("Get {}", util::quoted(request.url())),
                                        util::Error::New(reason)));
  };
  for (const Header& h : request.headers())
    if (auto ok = checkHeader(h); !ok) return failure(ok.error().text());
  if (!easy_) return failure("cannot create a transfer handle");

  std::lock_guard lock(mu_);
  const auto deadline = Clock::now() + settings_.timeout;
  auto first = parseUrl(request.url());
  if (!first) return util::fail(first.error());
  const std::string firstHost = first->hostname;

  std::string url = request.url();
  std::string host = first->host;
  bool withAuthorization = true;
  for (int redirects = 0;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      return failure(fmt::format("time limit of {} ms exceeded", settings_.timeout.count()));

    Exchange ex;
    ex.readBodyFor = &request.readBodyFor;
    char errorBuffer[CURL_ERROR_SIZE] = "";
    const Slist headers =
        prepare(url, request, withAuthorization, static_cast<long>(left.count()), ex, errorBuffer);
    const CURLcode rc = curl_easy_perform(easy_);
    const std::string reason = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(rc);

    if (ex.bodyRejected) {
      ex.response.body.clear();
    } else if (rc != CURLE_OK) {
      // A final answer whose head arrived whole is a response; only its body failed.
      if (!ex.headersDone || ex.followRedirect) return failure(reason);
      ex.response.bodyError = util::Error::New(reason);
    }
    ex.response.requestHost = host;
    if (!ex.followRedirect) return std::move(ex.response);

    if (++redirects >= settings_.maxRedirects)
      return failure(fmt::format("stopped after {} redirects", redirects));
    char* next = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &next);
    if (!next)
      return failure(fmt::format("failed to follow Location {}",
                                 util::quoted(ex.response.header("Location"))));
    auto target = parseUrl(next);
    if (!target) return failure(target.error().text());
    url = next;
    host = target->host;
    withAuthorization = sendsAuthorizationTo(firstHost, target->hostname);
  }
}

}  // namespace

std::unique_ptr<Client> makeClient(const ClientSettings& settings) {
  globalInit();
  return std::make_unique<CurlClient>(settings);
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace http

// The HTTP client over WinHTTP.
//
// Each client owns one WinHTTP session and so one connection pool; two
// clients never share a connection. Certificate errors are ignored, cookies
// and WinHTTP's own redirect handling are switched off.
//
// Redirects are followed here, not by WinHTTP, for the same reasons as in the
// libcurl client: the Authorization header must go only to the first host
// and its subdomains, and the one overall time limit must cover every hop.
//
// WinHTTP's time-outs bound single steps (resolve, connect, send, one
// receive), not the exchange: a server that trickles its body a byte at a
// time would hold a request for ever. So the exchange runs on a worker
// thread and `send` waits for it until the deadline. When the deadline comes
// first, the worker is abandoned: it owns everything it uses (the session
// included), its per-step time-outs end it later, and what it still does
// reaches nobody.
#include <fmt/format.h>
#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "http/client.h"
#include "http/failure_kind.h"
#include "http/header.h"
#include "http/idna.h"
#include "http/redact.h"
#include "http/redirects.h"
#include "http/request.h"
#include "http/response.h"
#include "http/url.h"
#include "util/ascii_case.h"
#include "util/render.h"
#include "util/tasks.h"
#include "util/utf16.h"
#include "util/winapi.h"

namespace http {
namespace {

using Clock = std::chrono::steady_clock;

std::wstring wide(std::string_view text) {
  auto units = util::utf8ToUtf16(text);
  if (!units) return {};
  return std::wstring(units->begin(), units->end());
}

std::string narrow(std::wstring_view text) {
  return util::utf16ToUtf8(
      std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

// The kind of failure a WinHTTP error code tells; WinHTTP names a proxy's
// failures with the same codes as the server's.
FailureKind kindOf(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return FailureKind::nameNotFound;
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return FailureKind::refused;
    case ERROR_WINHTTP_TIMEOUT:
      return FailureKind::timedOut;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return FailureKind::tls;
    default:
      return FailureKind::other;
  }
}

util::Error lastWinHttpError() {
  const DWORD code = GetLastError();
  return withFailureKind(util::windowsError(code), kindOf(code));
}

// "time limit of N ms exceeded", as the Linux client says it.
util::Error timeLimitExceeded(std::chrono::milliseconds limit) {
  return withFailureKind(
      util::Error::New(fmt::format("time limit of {} ms exceeded", limit.count())),
      FailureKind::timedOut);
}

struct Handle {
  HINTERNET h = nullptr;
  explicit Handle(HINTERNET handle) : h(handle) {}
  ~Handle() {
    if (h != nullptr) WinHttpCloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : h(std::exchange(other.h, nullptr)) {}
  Handle& operator=(Handle&&) = delete;
};

// The session of one client; shared with its workers so that an abandoned
// exchange can finish after the client is gone.
struct Session {
  Handle handle{nullptr};
  std::optional<util::Error> openError;
};

// What a worker and the waiting caller share.
struct Exchange {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<util::Expected<Response>> result;
  // The final response once its head is in; its body grows as it arrives.
  std::optional<Response> partial;
};

// A text header of the response; empty when missing.
std::wstring queryText(HINTERNET request, DWORD info) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                           WINHTTP_NO_HEADER_INDEX))
    return {};
  text.resize(size / sizeof(wchar_t));
  return text;
}

class WinHttpClient final : public Client {
 public:
  explicit WinHttpClient(ClientSettings settings)
      : settings_(std::move(settings)), session_(std::make_shared<Session>()) {
    const std::wstring agent = L"printer-discovery";
    if (settings_.proxy.empty()) {
      session_->handle.h = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY,
                                       WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    } else {
      // Every request goes through the proxy: no bypass list, not even for
      // local names.
      auto proxy = parseUrl(settings_.proxy);
      if (!proxy || proxy->host.empty()) {
        session_->openError =
            util::Error::New(fmt::format("proxyconnect: invalid proxy address {}",
                                         util::quoted(redactProxyAddress(settings_.proxy))));
        return;
      }
      const std::wstring name = wide(proxy->host);
      session_->handle.h = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NAMED_PROXY, name.c_str(),
                                       WINHTTP_NO_PROXY_BYPASS, 0);
    }
    if (session_->handle.h == nullptr) session_->openError = lastWinHttpError();
  }

  util::Expected<Response> send(const Request& request) override;

 private:
  ClientSettings settings_;
  std::shared_ptr<Session> session_;
};

// The name WinHTTP is given for `target`: it sends it to the resolver, as
// the TLS server name and in the Host header, so a name outside ".local"
// goes in A-label form. A rooted name keeps its final dot, since WinHTTP
// looks up the same text it names the server by and a dotless name would be
// looked up under the search domains.
util::Expected<std::string> wireHostName(const Url& target) {
  std::string hostname = target.hostname;
  if (hostname.size() >= 2 && hostname.front() == '[')
    hostname = hostname.substr(1, hostname.size() - 2);
  auto ascii = asciiHostName(hostname);
  if (ascii) return std::move(ascii).value();
  if (isMulticastDnsName(hostname)) return hostname;
  return util::fail(ascii.error());
}

// A request handle on its connection, set up as this client wants it.
struct OpenRequest {
  Handle connection;
  Handle request;
};

// Connects to `target` and opens its GET request: the certificate not
// checked (print servers use their own), no cookies, no redirects of
// WinHTTP's own, and each step bounded by what is `left` of the limit, so
// that an abandoned worker ends too.
util::Expected<OpenRequest> openRequest(const Session& session, const Url& target,
                                        const std::string& hostname,
                                        std::chrono::milliseconds left) {
  const bool https = target.scheme == "https";
  const INTERNET_PORT port =
      target.port.empty() ? (https ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT)
                          : static_cast<INTERNET_PORT>(std::stoul(target.port));
  Handle connection(WinHttpConnect(session.handle.h, wide(hostname).c_str(), port, 0));
  if (connection.h == nullptr) return util::fail(lastWinHttpError());
  std::string object = target.path.empty() ? "/" : target.path;
  if (!target.query.empty()) object += "?" + target.query;
  Handle request(WinHttpOpenRequest(connection.h, L"GET", wide(object).c_str(), L"HTTP/1.1",
                                    WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                    https ? WINHTTP_FLAG_SECURE : 0));
  if (request.h == nullptr) return util::fail(lastWinHttpError());

  DWORD security = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                   SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
  DWORD redirectPolicy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  DWORD disabled = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
  if (https &&
      !WinHttpSetOption(request.h, WINHTTP_OPTION_SECURITY_FLAGS, &security, sizeof security))
    return util::fail(lastWinHttpError());
  if (!WinHttpSetOption(request.h, WINHTTP_OPTION_REDIRECT_POLICY, &redirectPolicy,
                        sizeof redirectPolicy) ||
      !WinHttpSetOption(request.h, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled))
    return util::fail(lastWinHttpError());
  const int stepMs = static_cast<int>(std::min<long long>(left.count(), INT32_MAX));
  if (!WinHttpSetTimeouts(request.h, stepMs, stepMs, stepMs, stepMs))
    return util::fail(lastWinHttpError());
  return OpenRequest{std::move(connection), std::move(request)};
}

// The request's headers as one block, Authorization only when
// `withAuthorization`; repeated names (one Local-Ip-Addresses per network)
// stay repeated.
util::Status addHeaders(HINTERNET handle, const Request& request, bool withAuthorization) {
  std::string headers;
  for (const Header& h : request.headers()) {
    const bool isAuthorization = util::equalsIgnoringCase(h.name, "Authorization");
    if (isAuthorization && (!withAuthorization || request.basicAuth())) continue;
    headers += h.name + ": " + h.value + "\r\n";
  }
  if (withAuthorization && request.basicAuth())
    headers += "Authorization: " + basicAuthValue(*request.basicAuth()) + "\r\n";
  if (headers.empty()) return util::ok();
  const std::wstring block = wide(headers);
  if (!WinHttpAddRequestHeaders(handle, block.c_str(), static_cast<DWORD>(block.size()),
                                WINHTTP_ADDREQ_FLAG_ADD))
    return util::fail(lastWinHttpError());
  return util::ok();
}

// Sends the request and reads the head of the answer.
util::Expected<Response> sendForHead(HINTERNET handle, const Url& target) {
  if (!WinHttpSendRequest(handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                          0) ||
      !WinHttpReceiveResponse(handle, nullptr))
    return util::fail(lastWinHttpError());
  Response response;
  DWORD code = 0, size = sizeof code;
  WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                      WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX);
  response.statusCode = static_cast<int>(code);
  if (auto parsed = parseHead(narrow(queryText(handle, WINHTTP_QUERY_RAW_HEADERS_CRLF)), response);
      !parsed)
    return util::fail(parsed.error());
  response.requestHost = target.host;
  return response;
}

// Reads the body into `response`, at most `limit` bytes. Should the limit
// run out while the body arrives, the caller gets the head with a body
// error; the body itself is of no use then and is not held twice.
void readBody(HINTERNET handle, size_t limit, Response& response, Exchange& shared) {
  {
    std::lock_guard lock(shared.mu);
    shared.partial = response;
  }
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!WinHttpReadData(handle, buf, sizeof buf, &n)) {
      response.bodyError = lastWinHttpError();
      return;
    }
    if (n == 0) return;
    if (n > limit - response.body.size()) {
      response.bodyError =
          util::Error::New(fmt::format("body exceeds the limit of {} bytes", limit));
      return;
    }
    response.body.append(buf, n);
  }
}

// One whole exchange, redirects included; runs on the worker.
util::Expected<Response> runExchange(const std::shared_ptr<Session>& session,
                                     const ClientSettings& settings, const Request& request,
                                     Clock::time_point deadline, Exchange& shared) {
  // "Get URL: reason", the reason's kind readable through it.
  auto failure = [&](const util::Error& reason) {
    return util::fail(
        util::Error::Wrap(fmt::format("Get {}", util::quoted(request.url())), reason));
  };
  if (session->openError) return failure(*session->openError);
  auto first = parseUrl(request.url());
  if (!first) return util::fail(first.error());

  std::string url = request.url();
  bool withAuthorization = true;
  for (int redirects = 0;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return failure(timeLimitExceeded(settings.timeout));
    auto target = parseUrl(url);
    if (!target) return failure(target.error());
    auto hostname = wireHostName(*target);
    if (!hostname) return failure(hostname.error());
    auto opened = openRequest(*session, *target, *hostname, left);
    if (!opened) return failure(opened.error());
    if (auto added = addHeaders(opened->request.h, request, withAuthorization); !added)
      return failure(added.error());
    auto response = sendForHead(opened->request.h, *target);
    if (!response) return failure(response.error());

    if (isRedirect(response->statusCode) && !response->header("Location").empty()) {
      if (++redirects >= settings.maxRedirects)
        return failure(util::Error::New(fmt::format("stopped after {} redirects", redirects)));
      auto next = resolveReference(*target, response->header("Location"));
      if (!next) return failure(next.error());
      auto nextUrl = parseUrl(*next);
      if (!nextUrl) return failure(nextUrl.error());
      url = *next;
      withAuthorization = sendsAuthorizationTo(first->hostname, nextUrl->hostname);
      continue;
    }
    // A body the caller has no use for is not read.
    const size_t limit = request.bodyLimitFor(response->statusCode);
    if (limit > 0) readBody(opened->request.h, limit, *response, shared);
    return response;
  }
}

util::Expected<Response> WinHttpClient::send(const Request& request) {
  for (const Header& h : request.headers()) {
    if (auto ok = checkHeader(h); !ok)
      return util::fail(util::Error::Wrap(fmt::format("Get {}", util::quoted(request.url())),
                                          util::Error::New(ok.error().text())));
  }
  const auto deadline = Clock::now() + settings_.timeout;
  auto shared = std::make_shared<Exchange>();
  auto started =
      util::startTask([session = session_, settings = settings_, request, deadline, shared] {
        util::Expected<Response> result = util::fail(util::Error::New("no result"));
        if (auto done = util::runCatching(
                [&] { result = runExchange(session, settings, request, deadline, *shared); });
            !done)
          result = util::fail(done.error());
        std::lock_guard lock(shared->mu);
        shared->result = std::move(result);
        shared->cv.notify_all();
      });
  if (!started)
    return util::fail(
        util::Error::Wrap(fmt::format("Get {}", util::quoted(request.url())), started.error()));

  std::unique_lock lock(shared->mu);
  if (shared->cv.wait_until(lock, deadline, [&] { return shared->result.has_value(); }))
    return std::move(*shared->result);
  const util::Error reason = timeLimitExceeded(settings_.timeout);
  // A final answer whose head arrived is a response; only its body failed.
  if (shared->partial) {
    Response response = *shared->partial;
    response.bodyError = reason;
    return response;
  }
  return util::fail(util::Error::Wrap(fmt::format("Get {}", util::quoted(request.url())), reason));
}

}  // namespace

std::unique_ptr<Client> makeClient(const ClientSettings& settings) {
  return std::make_unique<WinHttpClient>(settings);
}

// WinHTTP needs no process-wide set-up.
void globalInit() {}

}  // namespace http

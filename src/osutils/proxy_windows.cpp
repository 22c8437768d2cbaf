// The current user's proxy settings on Windows, read through WinHTTP.
//
// "winhttp.dll" is loaded from the system directory on first use and its
// five functions are looked up by name, once for the whole process, however
// many tasks make that first call together. Each call through a binding
// hands back the function's result and the thread's last-error code as it
// stood right after the call; a zero result means failure and that code is
// its error.
#include <windows.h>
#include <winhttp.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "osutils/proxy.h"
#include "util/utf16.h"
#include "util/winapi.h"

namespace osutils {
namespace {

constexpr size_t kTextLimit = 1024;
constexpr int kWinHttpTimeoutMs = 10000;

// The library, loaded once from the system directory only: a winhttp.dll
// beside the program or in the working directory is never picked up.
util::Expected<HMODULE> winhttpModule() {
  static std::once_flag once;
  static HMODULE module = nullptr;
  static DWORD loadError = 0;
  std::call_once(once, [] {
    wchar_t dir[MAX_PATH];
    const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
      loadError = GetLastError();
      return;
    }
    module = LoadLibraryW((std::wstring(dir, n) + L"\\winhttp.dll").c_str());
    if (module == nullptr) loadError = GetLastError();
  });
  if (module == nullptr)
    return util::fail(
        util::Error::Wrap("failed to load winhttp.dll", util::windowsError(loadError)));
  return module;
}

// One function of the library, looked up on first use.
template <typename Fn>
class Binding {
 public:
  explicit Binding(const char* name) : name_(name) {}

  // The function's result and the last-error code right after it, or the
  // failure to bind.
  template <typename... Args>
  util::Expected<std::pair<decltype(std::declval<Fn>()(std::declval<Args>()...)), DWORD>> call(
      Args... args) {
    std::call_once(once_, [this] {
      auto module = winhttpModule();
      if (!module) {
        bindError_ = module.error();
        return;
      }
      fn_ = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(*module, name_)));
      if (fn_ == nullptr)
        bindError_ = util::Error::Wrap(std::string("failed to find ") + name_ + " in winhttp.dll",
                                       util::windowsError(GetLastError()));
    });
    if (fn_ == nullptr) return util::fail(*bindError_);
    SetLastError(0);
    auto result = fn_(args...);
    const DWORD lastError = GetLastError();
    return std::pair{result, lastError};
  }

 private:
  const char* name_;
  std::once_flag once_;
  Fn fn_ = nullptr;
  std::optional<util::Error> bindError_;
};

Binding<decltype(&WinHttpGetIEProxyConfigForCurrentUser)> winHttpGetIEProxyConfigForCurrentUser(
    "WinHttpGetIEProxyConfigForCurrentUser");
Binding<decltype(&WinHttpGetProxyForUrl)> winHttpGetProxyForUrl("WinHttpGetProxyForUrl");
Binding<decltype(&WinHttpOpen)> winHttpOpen("WinHttpOpen");
Binding<decltype(&WinHttpSetTimeouts)> winHttpSetTimeouts("WinHttpSetTimeouts");
Binding<decltype(&WinHttpCloseHandle)> winHttpCloseHandle("WinHttpCloseHandle");

// Reads a NUL-terminated UTF-16 text of at most maxLength units.
std::string ptrToString(const wchar_t* p, size_t maxLength) {
  if (p == nullptr) return {};
  const auto* units = reinterpret_cast<const char16_t*>(p);
  size_t n = 0;
  while (n < maxLength && units[n] != 0) ++n;
  return util::utf16ToUtf8(std::u16string_view(units, n));
}

// WinHTTP allocates the strings it hands back; the caller frees them.
void freeWinHttpString(wchar_t* p) {
  if (p != nullptr) GlobalFree(p);
}

util::Expected<HINTERNET> openWinHttpSession() {
  auto opened = winHttpOpen.call(static_cast<LPCWSTR>(nullptr), DWORD{WINHTTP_ACCESS_TYPE_NO_PROXY},
                                 static_cast<LPCWSTR>(WINHTTP_NO_PROXY_NAME),
                                 static_cast<LPCWSTR>(WINHTTP_NO_PROXY_BYPASS), DWORD{0});
  if (!opened) return util::fail(opened.error());
  const auto [session, openError] = *opened;
  if (session == nullptr) return util::fail(util::windowsError(openError));

  auto set = winHttpSetTimeouts.call(session, kWinHttpTimeoutMs, kWinHttpTimeoutMs,
                                     kWinHttpTimeoutMs, kWinHttpTimeoutMs);
  if (!set || set->first == FALSE) {
    (void)winHttpCloseHandle.call(session);
    return util::fail(set ? util::windowsError(set->second) : set.error());
  }
  return session;
}

}  // namespace

util::Expected<proxyConfig> getProxyConfigForCurrentUser() {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  auto got = winHttpGetIEProxyConfigForCurrentUser.call(&config);
  if (!got) return util::fail(got.error());
  if (got->first == FALSE) return util::fail(util::windowsError(got->second));

  proxyConfig out;
  out.proxy = ptrToString(config.lpszProxy, kTextLimit);
  out.proxyBypass = ptrToString(config.lpszProxyBypass, kTextLimit);
  out.autoConfigUrl = ptrToString(config.lpszAutoConfigUrl, kTextLimit);
  freeWinHttpString(config.lpszProxy);
  freeWinHttpString(config.lpszProxyBypass);
  freeWinHttpString(config.lpszAutoConfigUrl);
  return out;
}

// WinHTTP runs the script itself and offers no way to its alert() texts.
util::Expected<std::string> getProxyConfigFromURL(const std::string& autoConfigURL,
                                                  const std::string& checkURL, const scriptAlert&,
                                                  const http::MulticastDnsLookup&) {
  auto session = openWinHttpSession();
  if (!session) return util::fail(session.error());
  struct SessionCloser {
    HINTERNET handle;
    ~SessionCloser() { (void)winHttpCloseHandle.call(handle); }
  } closer{*session};

  auto lpcwszUrl = util::utf8ToUtf16(checkURL);
  if (!lpcwszUrl) return util::fail(lpcwszUrl.error());
  auto lpszAutoConfigUrl = util::utf8ToUtf16(autoConfigURL);
  if (!lpszAutoConfigUrl) return util::fail(lpszAutoConfigUrl.error());

  WINHTTP_AUTOPROXY_OPTIONS options{};
  options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
  options.dwAutoDetectFlags = 0;
  options.lpszAutoConfigUrl = reinterpret_cast<LPCWSTR>(lpszAutoConfigUrl->c_str());
  options.lpvReserved = nullptr;
  options.dwReserved = 0;
  options.fAutoLogonIfChallenged = FALSE;
  WINHTTP_PROXY_INFO info{};

  auto got = winHttpGetProxyForUrl.call(*session, reinterpret_cast<LPCWSTR>(lpcwszUrl->c_str()),
                                        &options, &info);
  if (!got) return util::fail(got.error());
  if (got->first == FALSE) return util::fail(util::windowsError(got->second));
  std::string proxy = ptrToString(info.lpszProxy, kTextLimit);
  freeWinHttpString(info.lpszProxy);
  freeWinHttpString(info.lpszProxyBypass);
  return proxy;
}

}  // namespace osutils

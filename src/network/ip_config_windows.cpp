// Runs a program with its standard output and standard error in one pipe,
// the Windows way: the program is looked up with SearchPathW over the
// directories of PATH only (never the working directory, so a planted
// ipconfig.exe there is not run), then started with CreateProcessW.
#include <fmt/format.h>
#include <windows.h>

#include <string>
#include <vector>

#include "network/ip_config.h"
#include "util/utf16.h"
#include "util/winapi.h"

namespace network {
namespace {

std::wstring wide(std::string_view text) {
  auto units = util::utf8ToUtf16(text);
  if (!units) return {};
  return std::wstring(units->begin(), units->end());
}

bool isAbsoluteDir(std::wstring_view dir) {
  return (dir.size() >= 3 && dir[1] == L':' && (dir[2] == L'\\' || dir[2] == L'/')) ||
         dir.substr(0, 2) == L"\\\\";
}

// The program's full path through the absolute directories of PATH.
util::Expected<std::wstring> lookPath(const std::string& program) {
  const auto notFound = [&] {
    return util::fail(util::Error::New(
        fmt::format("exec: \"{}\": executable file not found in %PATH%", program)));
  };
  std::wstring path;
  if (const DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0); n > 0) {
    std::wstring all(n, L'\0');
    all.resize(GetEnvironmentVariableW(L"PATH", all.data(), n));
    std::wstring_view rest = all;
    while (!rest.empty()) {
      const size_t semicolon = rest.find(L';');
      const std::wstring_view dir = rest.substr(0, semicolon);
      if (isAbsoluteDir(dir)) {
        if (!path.empty()) path += L';';
        path += dir;
      }
      if (semicolon == std::wstring_view::npos) break;
      rest.remove_prefix(semicolon + 1);
    }
  }
  const std::wstring name = wide(program);
  if (path.empty() || name.empty()) return notFound();
  wchar_t found[MAX_PATH];
  const DWORD n = SearchPathW(path.c_str(), name.c_str(), L".exe", MAX_PATH, found, nullptr);
  if (n == 0 || n >= MAX_PATH) return notFound();
  return std::wstring(found, n);
}

// One argument as the C runtime's command-line parser reads it back.
std::wstring quoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

struct HandleCloser {
  HANDLE h = nullptr;
  ~HandleCloser() { reset(); }
  void reset() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
};

util::Error lastError(const std::string& what) {
  return util::Error::Wrap(what, util::windowsError(GetLastError()));
}

}  // namespace

Command GetIPConfigCommand() { return Command{"ipconfig", {"/all"}}; }

util::Expected<std::string> CombinedOutput(const Command& command) {
  auto path = lookPath(command.program);
  if (!path) return util::fail(path.error());

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HandleCloser readEnd, writeEnd, nul;
  // One pipe behind both streams keeps their bytes in the order written.
  if (!CreatePipe(&readEnd.h, &writeEnd.h, &inheritable, 0)) return util::fail(lastError("pipe"));
  SetHandleInformation(readEnd.h, HANDLE_FLAG_INHERIT, 0);
  nul.h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (nul.h == INVALID_HANDLE_VALUE) return util::fail(lastError("open NUL"));

  std::wstring commandLine = quoteArgument(*path);
  for (const auto& arg : command.args) commandLine += L" " + quoteArgument(wide(arg));

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nul.h;
  startup.hStdOutput = writeEnd.h;
  startup.hStdError = writeEnd.h;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(path->c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                      nullptr, &startup, &process)) {
    return util::fail(lastError(fmt::format(
        "fork/exec {}", util::utf16ToUtf8(std::u16string_view(
                            reinterpret_cast<const char16_t*>(path->c_str()), path->size())))));
  }
  HandleCloser processHandle{process.hProcess}, threadHandle{process.hThread};
  // Only the child holds the write end now, so the read ends when it exits.
  writeEnd.reset();
  nul.reset();

  std::string output;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(readEnd.h, buf, sizeof buf, &n, nullptr) && n > 0) output.append(buf, n);

  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 0;
  if (!GetExitCodeProcess(process.hProcess, &status)) return util::fail(lastError("wait"));
  if (status != 0) return util::fail(util::Error::New(fmt::format("exit status {}", status)));
  return output;
}

}  // namespace network

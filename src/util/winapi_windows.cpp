/*
 * Fetches the system's message into a fixed stack buffer, trims it and converts it from UTF-16 to
 * UTF-8.
 */
#include <windows.h>

#include "util/utf16.h"
#include "util/winapi.h"

namespace util {

std::string windowsErrorText(uint32_t code) {
  // Without the ignore flag, a message holding %1 would make the call look for insert arguments,
  // and none are passed.
  constexpr DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  wchar_t buf[300];
  DWORD n = 0;
  for (const WORD language : {WORD{MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)}, WORD{0}}) {
    n = FormatMessageW(flags, nullptr, code, language, buf, sizeof buf / sizeof buf[0], nullptr);
    if (n != 0) break;
  }
  while (n > 0 && (buf[n - 1] == L'\n' || buf[n - 1] == L'\r')) --n;
  if (n == 0) return "winapi error #" + std::to_string(code);
  return utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(buf), n));
}

Error windowsError(uint32_t code) { return Error::New(windowsErrorText(code)); }

}  // namespace util

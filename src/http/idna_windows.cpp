// A-labels through the system's IdnToAscii.
#include <windows.h>
#include <winnls.h>

#include <string>

#include "http/idna.h"
#include "util/utf16.h"
#include "util/winapi.h"

namespace http {

// Converts a UTF-8 name to UTF-16, has IdnToAscii turn it into A-labels, and returns those as
// UTF-8. A failure at any step ends the conversion with that step's error.
util::Expected<std::string> toALabels(std::string_view host) {
  auto units = util::utf8ToUtf16(host);
  if (!units) return util::fail(units.error());
  const auto* text = reinterpret_cast<LPCWSTR>(units->data());
  const int length = static_cast<int>(units->size());
  // This call only measures. As the length is given explicitly, the count includes no terminator.
  const int needed = IdnToAscii(0, text, length, nullptr, 0);
  if (needed <= 0) return util::fail(util::windowsError(GetLastError()));
  std::u16string ascii(static_cast<size_t>(needed), u'\0');
  if (IdnToAscii(0, text, length, reinterpret_cast<LPWSTR>(ascii.data()), needed) <= 0)
    return util::fail(util::windowsError(GetLastError()));
  return util::utf16ToUtf8(ascii);
}

}  // namespace http

// UTF-16 <-> UTF-8, for the texts that cross the Windows interfaces.
#pragma once

#include <string>
#include <string_view>

#include "util/expected.h"

namespace util {

// Converts UTF-16 code units to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16ToUtf8(std::u16string_view units);

// Converts UTF-8 to UTF-16 for a NUL-terminated system string. Fails for a
// text that holds a NUL character, which the system would cut there.
// Invalid UTF-8 bytes become U+FFFD.
util::Expected<std::u16string> utf8ToUtf16(std::string_view text);

}  // namespace util

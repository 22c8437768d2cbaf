// Reading UTF-8 text: one decoder and one notion of white space for every
// place that trims or escapes text.
#pragma once

#include <cstddef>
#include <string_view>

namespace util {

// Decodes the sequence that starts at s[i] into `cp` and returns its length,
// or 0 when it is not valid UTF-8 (bad lead or continuation byte, cut off,
// overlong, a surrogate or beyond U+10FFFF).
size_t decodeUtf8At(std::string_view s, size_t i, char32_t& cp);

// Unicode white space: the ASCII blanks and line breaks, NEL, no-break space
// and the other space separators, and the line and paragraph separators.
bool isUnicodeSpace(char32_t cp);

// `s` without white space at either end; invalid bytes are never trimmed.
std::string_view trimUnicodeSpace(std::string_view s);

}  // namespace util

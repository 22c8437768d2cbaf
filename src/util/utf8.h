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

// The length of the maximal subpart at s[i] when no valid sequence starts
// there: the longest run that begins a well-formed sequence (a lead byte and
// the continuation bytes that still fit it), or 1 when s[i] cannot begin
// one. Each such run is one U+FFFD when text is repaired.
size_t invalidUtf8Length(std::string_view s, size_t i);

// The replacement character U+FFFD in UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Printable: a letter, mark, number, punctuation or symbol (general category
// L*, M*, N*, P*, S*), or the ASCII space. Everything else is escaped when a
// text is quoted: controls, format characters, other separators, private use
// and unassigned code points.
bool isPrintable(char32_t cp);

// Unicode white space: the ASCII blanks and line breaks, NEL, no-break space
// and the other space separators, and the line and paragraph separators.
bool isUnicodeSpace(char32_t cp);

// `s` without white space at either end; invalid bytes are never trimmed.
std::string_view trimUnicodeSpace(std::string_view s);

}  // namespace util

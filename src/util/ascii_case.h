// Case-insensitive text as the protocols and files the program reads mean
// it: HTTP header names and tokens, host names, JSON keys, the names in
// resolver files and proxy settings. Only ASCII letters have a case here;
// every other byte, those of UTF-8 included, is itself, so that no locale
// and no Unicode table changes what matches.
#pragma once

#include <string>
#include <string_view>

namespace util {

// Whether `a` and `b` are the same text once A-Z are taken as a-z.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// `text` with A-Z made a-z and every other byte as it is.
std::string toLowerAscii(std::string_view text);

}  // namespace util

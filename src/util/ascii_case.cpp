/*
 * Folds A-Z to a-z byte by byte, with no locale involved, to compare or copy text.
 */
#include "util/ascii_case.h"

#include <algorithm>

namespace util {
namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // Passing both ends makes a length difference count: "Host" and "Hosts" are unequal.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

std::string toLowerAscii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lowerAscii);
  return out;
}

}  // namespace util

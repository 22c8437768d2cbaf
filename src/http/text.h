// Small text helpers shared by the http module's sources. Internal.
#pragma once

#include <string_view>

namespace http {

// Without blanks and tabs around it, and without a line's trailing CR.
inline std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace http

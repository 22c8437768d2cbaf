/*
 * Judges a name byte by byte; a single byte outside the permitted set refuses the whole name.
 */
#include "candidates/host_name.h"

#include <algorithm>

namespace discovery {

bool isHostName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    // Where `char` is signed, bytes from 0x80 are negative and would fail the last comparison
    // without this cast.
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' ||
           u == '_' || u == '.' || u >= 0x80;
  });
}

}  // namespace discovery

/*
 * Decodes and checks single UTF-8 sequences and classifies code points as printable or white
 * space. decodeUtf8At is the base: trimUnicodeSpace relies on its length of 0 to stop at invalid
 * bytes. invalidUtf8Length measures a broken sequence by its own byte ranges, and isPrintable
 * searches a table of ranges.
 */
#include "util/utf8.h"

#include <algorithm>
#include <iterator>

namespace util {
namespace {

// Both ends belong to the range.
struct codePointRange {
  char32_t first, last;
};

// Generated from the Unicode data by printable_ranges.py.
constexpr codePointRange kPrintable[] = {
#include "util/printable_ranges.inc"
};

}  // namespace

// `i` must be below s.size(). `cp` may be changed even when 0 is returned, so check the length
// first. E2 82 AC builds up 0x2, 0x82, then 0x20AC.
size_t decodeUtf8At(std::string_view s, size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len;
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // `min` catches overlong forms: C0 80 decodes to 0, below 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

size_t invalidUtf8Length(std::string_view s, size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  // The second byte's range depends on the lead: it is what rules out
  // overlong forms, surrogates and values beyond U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  size_t len;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  // E2 82 followed by "A" gives 2; ED A0 gives 1, as A0 is above the 9F allowed after ED.
  size_t k = 1;
  for (; k < len && i + k < s.size(); ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (b < low || b > high) : (b & 0xC0) != 0x80) break;
  }
  return k;
}

// Finds the first range that starts after cp; the one before it is the only range that can hold
// cp. The table must therefore be sorted and free of overlaps.
bool isPrintable(char32_t cp) {
  const auto* next =
      std::upper_bound(std::begin(kPrintable), std::end(kPrintable), cp,
                       [](char32_t c, const codePointRange& r) { return c < r.first; });
  return next != std::begin(kPrintable) && cp <= std::prev(next)->last;
}

bool isUnicodeSpace(char32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The zero-width space U+200B lies just outside and does not count.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trimUnicodeSpace(std::string_view s) {
  char32_t cp = 0;
  while (!s.empty()) {
    const size_t len = decodeUtf8At(s, 0, cp);
    if (len == 0 || !isUnicodeSpace(cp)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Step back to the start of the last sequence (at most 4 bytes long).
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    const size_t len = decodeUtf8At(s, start, cp);
    // The sequence must end exactly at the end of the text. For a space followed by a stray 0x80,
    // the step back finds the space with length 1, one byte short, so nothing is trimmed.
    if (len == 0 || start + len != s.size() || !isUnicodeSpace(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

}  // namespace util

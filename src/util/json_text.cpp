#include "util/json_text.h"

#include <algorithm>

#include "util/utf8.h"

namespace util {
namespace {

constexpr std::string_view kEscapedReplacement = "\\ufffd";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when s[i] begins a complete \uXXXX escape; its value goes to `value`.
bool unicodeEscapeAt(std::string_view s, size_t i, char32_t& value) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return false;
  value = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int digit = hexValue(s[k]);
    if (digit < 0) return false;
    value = (value << 4) | static_cast<char32_t>(digit);
  }
  return true;
}

bool isHighSurrogate(char32_t v) { return v >= 0xD800 && v <= 0xDBFF; }
bool isLowSurrogate(char32_t v) { return v >= 0xDC00 && v <= 0xDFFF; }

}  // namespace

void RepairedJsonText::refill() {
  at_ = 0;
  const size_t start = pos_;
  if (start >= in_.size()) {
    span_ = {};
    return;
  }
  if (!inString_) {
    // Everything up to the quote that opens the next string, that quote
    // included, passes as it is.
    const size_t quote = in_.find('"', start);
    pos_ = quote == std::string_view::npos ? in_.size() : quote + 1;
    inString_ = quote != std::string_view::npos;
    span_ = in_.substr(start, pos_ - start);
    return;
  }

  // Inside a string: ASCII and valid UTF-8 pass in one run.
  size_t i = start;
  while (i < in_.size()) {
    const auto c = static_cast<unsigned char>(in_[i]);
    if (c == '"' || c == '\\') break;
    if (c < 0x80) {
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t len = decodeUtf8At(in_, i, cp);
    if (len == 0) break;
    i += len;
  }
  if (i > start) {
    pos_ = i;
    span_ = in_.substr(start, i - start);
    return;
  }

  const char c = in_[start];
  if (c == '"') {
    inString_ = false;
    pos_ = start + 1;
    span_ = in_.substr(start, 1);
    return;
  }
  if (c == '\\') {
    char32_t value = 0;
    if (unicodeEscapeAt(in_, start, value) && (isHighSurrogate(value) || isLowSurrogate(value))) {
      char32_t low = 0;
      if (isHighSurrogate(value) && unicodeEscapeAt(in_, start + 6, low) && isLowSurrogate(low)) {
        pos_ = start + 12;
        span_ = in_.substr(start, 12);
      } else {
        pos_ = start + 6;
        span_ = kEscapedReplacement;
      }
      return;
    }
    // Any other escape passes as its two bytes, so an escaped quote never
    // ends the string here; a bad escape is left for the decoder to reject.
    pos_ = std::min(start + 2, in_.size());
    span_ = in_.substr(start, pos_ - start);
    return;
  }
  pos_ = start + invalidUtf8Length(in_, start);
  span_ = kReplacementCharacter;
}

}  // namespace util

/*
 * Checks a header field's name, then its value, and stops at the first fault. The error quotes
 * only the name, so a rejected value stays out of messages.
 */
#include "http/header.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string_view>

#include "util/render.h"

namespace http {
namespace {

bool isTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

util::Status checkHeader(const Header& header) {
  if (header.name.empty() || !std::all_of(header.name.begin(), header.name.end(), isTokenChar))
    return util::fail(
        util::Error::New(fmt::format("invalid header field name {}", util::quoted(header.name))));
  // The length of 3 keeps the NUL in the set; without it the view would end before the NUL.
  if (header.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return util::fail(util::Error::New(
        fmt::format("invalid header field value for {}", util::quoted(header.name))));
  return util::ok();
}

}  // namespace http

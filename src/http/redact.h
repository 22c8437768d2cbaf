// What any text naming a proxy address goes through before it is logged
// or put in an error.
#pragma once

#include <string>
#include <string_view>

namespace http {

// `text` with the password of every URL in it shown as "xxxxx". Reads texts
// that do not parse too (a parse error quoting its input).
std::string redactProxyAddress(std::string_view text);

}  // namespace http

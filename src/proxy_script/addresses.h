// The parts of the script helpers that are plain text work: IP address
// prefixes and lists, and shell-expression matching. Internal to the
// engine, which binds them as script functions.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace proxy_script {

// Whether `address` (an IPv4 or IPv6 address) lies in `prefix`, written as
// "address/length" or as an address alone (every bit counts). False for a
// malformed address or prefix, and across address families.
bool addressInPrefix(std::string_view address, std::string_view prefix);

// Whether `text` is an IPv4 address in dotted form.
bool isIPv4Address(std::string_view text);
// Whether `text` is an IPv4 or IPv6 address.
bool isIPAddress(std::string_view text);

// The ";"-separated addresses of `list`, IPv6 before IPv4 and each family in
// numeric order; none when the list is empty or holds anything but
// addresses.
std::optional<std::string> sortAddressList(std::string_view list);

// Shell-expression match of the whole `text`: "*" matches any run of
// characters, "?" any one, everything else itself. Gives up (false) at
// `deadline`, since a script chooses both texts.
bool shellExpressionMatches(std::string_view text, std::string_view pattern,
                            std::chrono::steady_clock::time_point deadline);

}  // namespace proxy_script

// Host names outside ASCII (internationalised domain names). Internal to the
// http module.
#pragma once

#include <string>
#include <string_view>

#include "util/expected.h"

namespace http {

// The ASCII form of a host name for the resolver, the TLS server name and
// the Host header: an ASCII name as it is; any other name in A-label form
// (IDNA 2008 with the UTS #46 mapping, "büro.example" gives
// "xn--bro-hoa.example"). Fails for a name that has no such form.
util::Expected<std::string> asciiHostName(std::string_view host);

// Whether `host` is under ".local", where multicast DNS looks names up as
// UTF-8 (RFC 6762, section 16) rather than in A-label form.
bool isMulticastDnsName(std::string_view host);

// The platform's conversion of a non-ASCII name (idna_linux.cpp,
// idna_windows.cpp).
util::Expected<std::string> toALabels(std::string_view host);

}  // namespace http

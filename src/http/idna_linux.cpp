// A-labels through libidn2, the IDNA library of the system.
#include <idn2.h>

#include <cstdlib>
#include <string>

#include "http/idna.h"

namespace http {

util::Expected<std::string> toALabels(std::string_view host) {
  const std::string text(host);
  char* ascii = nullptr;
  // Non-transitional UTS #46 processing, as browsers do: "ß" stays itself.
  const int rc = idn2_to_ascii_8z(text.c_str(), &ascii, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) return util::fail(util::Error::New(idn2_strerror(rc)));
  std::string out(ascii);
  idn2_free(ascii);
  return out;
}

}  // namespace http

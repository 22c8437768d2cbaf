/*
 * Supplies the shared deadline error and the display text of record types.
 */
#include "dnssd/resolver.h"

namespace dnssd {

const util::Error& ErrTimedOut() {
  // A single static object, since a fresh one per call would never match by identity.
  static const util::Error timedOut = util::Error::New("no answer before the deadline");
  return timedOut;
}

const char* typeName(uint16_t type) {
  switch (type) {
    case mdns::kTypePTR:
      return "PTR";
    case mdns::kTypeSRV:
      return "SRV";
    case mdns::kTypeTXT:
      return "TXT";
    default:
      return "?";
  }
}

}  // namespace dnssd

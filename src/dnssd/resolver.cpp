#include "dnssd/resolver.h"

namespace dnssd {

const util::Error& ErrTimedOut() {
  static const util::Error timedOut = util::Error::New("no answer before the deadline");
  return timedOut;
}

}  // namespace dnssd

// What became of a request that got no response, for callers that report
// it (a diagnosis per print server) rather than print the error's text.
// The clients mark their errors where the platform tells the cause; the
// text stays as it was.
#pragma once

#include "util/error.h"

namespace http {

enum class FailureKind {
  nameNotFound,  // the host name (or the proxy's) did not resolve
  refused,       // the host (or the proxy) refused the connection
  timedOut,      // the exchange's time limit passed first
  tls,           // the TLS handshake failed
  other,         // anything else: a broken answer, a refused tunnel, ...
};

// The kind a client gave `error`, or one that wraps it; `other` when none.
FailureKind failureKind(const util::Error& error);

// `error` marked as a failure of `kind` (for the clients, and for fakes
// that stand in for them); `other` leaves it as it is.
util::Error withFailureKind(const util::Error& error, FailureKind kind);

}  // namespace http

// The nine sentinel errors of discovery. Each is made once and returned as
// it is, never wrapped, so the entry can map it to an exit code by identity.
#pragma once

#include "util/error.h"

namespace discovery {

extern const util::Error ErrAuthenticationFailed;          // "authentication failed"
extern const util::Error ErrPrinterListUnmarshalFailed;    // "printer list marshal failed"
extern const util::Error ErrListOutputFileCreationFailed;  // "list output file creation failed"
extern const util::Error ErrServerNotFound;                // "server not found"
extern const util::Error ErrHTTPQueryCreateFailed;         // "http query for get url failed"
extern const util::Error ErrGetURLFailed;                  // "get url request failed"
extern const util::Error ErrGetURLReturnedNonOK;           // "get url returned non-ok status"
extern const util::Error ErrGetURLBodyReadFailed;          // "get url response body read failed"
extern const util::Error ErrURLOutputFileCreationFailed;   // "url file creation failed"

}  // namespace discovery

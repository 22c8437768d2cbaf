/*
 * Defines the sentinel errors, one object each, that the exit-code table looks up by identity.
 */
#include "program/errors.h"

namespace discovery {

// A namespace-scope const is local to its source file by default; the extern declarations in the
// included header are what make these linkable from elsewhere, so a new sentinel needs both.
const util::Error ErrAuthenticationFailed = util::Error::New("authentication failed");
const util::Error ErrPrinterListUnmarshalFailed = util::Error::New("printer list marshal failed");
const util::Error ErrListOutputFileCreationFailed =
    util::Error::New("list output file creation failed");
const util::Error ErrServerNotFound = util::Error::New("server not found");
const util::Error ErrHTTPQueryCreateFailed = util::Error::New("http query for get url failed");
const util::Error ErrGetURLFailed = util::Error::New("get url request failed");
const util::Error ErrGetURLReturnedNonOK = util::Error::New("get url returned non-ok status");
const util::Error ErrGetURLBodyReadFailed = util::Error::New("get url response body read failed");
const util::Error ErrURLOutputFileCreationFailed = util::Error::New("url file creation failed");

}  // namespace discovery

/*
 * Maps an error to a process exit code by its identity, never its message text.
 */
#include "program/exit_codes.h"

#include "program/errors.h"

namespace discovery {

ErrorCodeMap makeErrorCodeMap() {
  // Codes have gaps (12 and 14 have no entry), so none follows from a position.
  return {
      {ErrAuthenticationFailed.identity(), 10},
      {ErrPrinterListUnmarshalFailed.identity(), 11},
      {ErrListOutputFileCreationFailed.identity(), 13},
      {ErrServerNotFound.identity(), 15},
      {ErrHTTPQueryCreateFailed.identity(), 16},
      {ErrGetURLFailed.identity(), 17},
      {ErrGetURLReturnedNonOK.identity(), 18},
      {ErrGetURLBodyReadFailed.identity(), 19},
      {ErrURLOutputFileCreationFailed.identity(), 20},
  };
}

int exitCodeFor(const ErrorCodeMap& codes, const util::Error& err) {
  const auto it = codes.find(err.identity());
  // No entry uses 1, so 1 means an unmapped error.
  return it == codes.end() ? 1 : it->second;
}

}  // namespace discovery

/*
 * Two entry points that fail with a util::Status error for any input. Their string parameters are
 * left unnamed because nothing reads them, so the values passed cannot change the result.
 */
#include "discovery/commands.h"

namespace discovery {

util::Status GetURL(const std::string&, const std::string&, const std::string&,
                    const std::string&, const std::string&, const std::string&,
                    const std::string&) {
  return util::fail(util::Error::New("getURL is not built yet"));
}

util::Status GetMultiURL(const std::string&, const std::string&, const std::string&,
                         const std::string&, const std::string&, const std::string&) {
  return util::fail(util::Error::New("getMultiURL is not built yet"));
}

}  // namespace discovery

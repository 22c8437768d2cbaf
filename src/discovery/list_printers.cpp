#include "discovery/commands.h"

namespace discovery {

util::Status ListPrinters(const std::string&) {
  return util::fail(util::Error::New("listPrinters is not built yet"));
}

}  // namespace discovery

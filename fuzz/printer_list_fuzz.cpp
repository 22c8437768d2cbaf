// Feeds arbitrary bodies to the printer-list decoder. Besides the
// sanitizers' checks it asserts the decoder's promises: a decoded list never
// exceeds its limit and never holds a null entry or a stamped server.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "discovery/printer_list_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto list = discovery::decodePrinterList(body);
  if (!list) {
    if (list.error().text().empty()) std::abort();
    return 0;
  }
  if (list->size() > discovery::kMaxPrintersPerList) std::abort();
  for (const auto& printer : *list) {
    if (!printer || !printer->server.empty()) std::abort();
  }
  return 0;
}

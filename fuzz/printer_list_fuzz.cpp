// Feeds arbitrary bodies to the decoders of the servers' JSON answers: the
// printer list, the known-server list and a refusal's message. Besides the
// sanitizers' checks it asserts the decoders' promises: a decoded list never
// exceeds its limit and never holds a null entry or a stamped server, and
// every decoded text is valid UTF-8, whatever bytes the body held.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bodies/printer_list_json.h"
#include "bodies/refusal_json.h"
#include "bodies/server_list_json.h"
#include "util/utf8.h"

namespace {

void requireValidUtf8(std::string_view text) {
  char32_t cp = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t len = util::decodeUtf8At(text, i, cp);
    if (len == 0) std::abort();
    i += len;
  }
}

template <typename T>
void requireErrorText(const T& result) {
  if (!result && result.error().text().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  auto list = discovery::decodePrinterList(body);
  requireErrorText(list);
  if (list) {
    if (list->size() > discovery::kMaxPrintersPerList) std::abort();
    for (const auto& printer : *list) {
      if (!printer || !printer->server.empty()) std::abort();
      requireValidUtf8(printer->Name);
      requireValidUtf8(printer->Description);
    }
  }

  auto servers = discovery::decodeServerList(body);
  requireErrorText(servers);
  if (servers) {
    for (const auto& server : servers->Servers) requireValidUtf8(server);
  }

  auto message = discovery::decodeRefusalMessage(body);
  requireErrorText(message);
  if (message) requireValidUtf8(*message);
  return 0;
}

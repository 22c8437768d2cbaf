#include "urls/printer_pairs.h"

#include <fmt/format.h>

#include "util/render.h"

namespace discovery {
namespace {

constexpr std::string_view kItemSeparator = "},";
constexpr std::string_view kPrinterPrefix = "{Printer:";
constexpr std::string_view kServerSeparator = ",Server:";

// Every piece of `text` between occurrences of `separator`, empty pieces kept.
std::vector<std::string_view> splitAll(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const size_t at = text.find(separator);
    if (at == std::string_view::npos) break;
    pieces.push_back(text.substr(0, at));
    text.remove_prefix(at + separator.size());
  }
  pieces.push_back(text);
  return pieces;
}

}  // namespace

util::Expected<std::vector<printerServerPairingSet>> parsePrinterServerPair(
    std::string_view value) {
  std::vector<printerServerPairingSet> pairs;
  const std::vector<std::string_view> items = splitAll(value, kItemSeparator);
  for (size_t index = 0; index < items.size(); ++index) {
    std::string_view item = items[index];
    if (item.starts_with(kPrinterPrefix)) item.remove_prefix(kPrinterPrefix.size());
    if (item.ends_with('}')) item.remove_suffix(1);
    const std::vector<std::string_view> parts = splitAll(item, kServerSeparator);
    if (parts.size() < 2) {
      // Sending such an item would ask some guessed server, or none, for
      // the printer; the caller learns which item is wrong instead.
      return util::fail(util::Error::New(
          fmt::format("printerServerPair item {} {} is malformed: it has no {}", index + 1,
                      util::quoted(items[index]), util::quoted(kServerSeparator))));
    }
    // Anything from a second ",Server:" on is dropped.
    pairs.push_back({std::string(parts[0]), std::string(parts[1])});
  }
  return pairs;
}

std::string renderPairs(const std::vector<printerServerPairingSet>& pairs) {
  std::vector<std::string> rendered;
  rendered.reserve(pairs.size());
  for (const auto& pair : pairs) {
    rendered.push_back(
        util::FieldList().add("printer", pair.printer).add("server", pair.server).render());
  }
  return util::plainList(rendered);
}

}  // namespace discovery

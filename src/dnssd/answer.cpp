/*
 * Turns one raw DNS message into the records of a single type, or an error. Checks run from the
 * outside in: decoding, response flag, result code, then each record.
 */
#include "dnssd/answer.h"

#include <fmt/format.h>

namespace dnssd {
namespace {

constexpr uint16_t kRcodeMask = 0x000F;
constexpr uint16_t kRcodeNoError = 0;
constexpr uint16_t kRcodeNameError = 3;

}  // namespace

util::Expected<Records> recordsOfType(std::span<const uint8_t> wire, uint16_t type) {
  auto message = mdns::decodeMessage(wire);
  if (!message) return util::fail(util::Error::Wrap("bad answer", message.error()));
  if ((message->flags & mdns::kFlagResponse) == 0) {
    return util::fail(util::Error::New("bad answer: not a response"));
  }
  // The result code is the low four bits: flags 0x8183 give 3, hence an empty success.
  const uint16_t rcode = message->flags & kRcodeMask;
  if (rcode == kRcodeNameError) return Records{};
  if (rcode != kRcodeNoError) {
    return util::fail(util::Error::New(fmt::format("name server answered with error {}", rcode)));
  }
  Records out;
  for (auto& record : message->answers) {
    // The class's top bit is masked off, so a record that carries it still matches IN.
    if (record.type != type || (record.rrclass & ~mdns::kClassTopBit) != mdns::kClassIN) continue;
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace dnssd

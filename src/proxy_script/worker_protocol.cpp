/*
 * Turns messages into bytes for the socket and back. A sender builds a payload with one of the
 * payload functions, or passes plain text, and frame() puts the type and length before it. The
 * receiver appends whatever bytes arrive to a FrameReader and calls next() until it yields a whole
 * message, then splits the payload with the matching parse function. Both directions share the
 * integer helpers and payloadCap, so a layout change must be made on both sides.
 */
#include "proxy_script/worker_protocol.h"

#include <algorithm>
#include <limits>

namespace proxy_script {
namespace {

constexpr std::size_t kHeaderBytes = 5;

// Lowest byte first: 300 (0x12c) is written as 2c 01 00 00.
void putU32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// Needs at least 4 bytes, which callers check first, and ignores the rest.
std::uint32_t getU32(std::string_view bytes) {
  std::uint32_t value = 0;
  // Without the unsigned cast, a byte of 0x80 or more could be sign-extended and overwrite the
  // higher bits.
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[i]);
  return value;
}

// Budgets travel as milliseconds in 4 bytes: a negative one as none left, a
// huge one as the most that fits.
void putBudget(std::string& out, std::chrono::milliseconds budget) {
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(
      budget.count(), 0, std::numeric_limits<std::uint32_t>::max());
  putU32(out, static_cast<std::uint32_t>(ms));
}

util::Error tooShort(const char* what) {
  return util::Error::New(std::string("a ") + what + " message too short for its parts");
}

}  // namespace

std::optional<std::size_t> payloadCap(Reader reader, Message type) {
  if (reader == Reader::worker) {
    switch (type) {
      case Message::script:
        // The 4 bytes are the budget, so the text alone may fill maxScriptBytes.
        return 4 + maxScriptBytes;
      case Message::question:
        // This cap covers the budget and URL length too, leaving 16384 - 8 = 16376 bytes for URL
        // and host together.
        return maxQuestionBytes;
      case Message::addresses:
      case Message::localAddresses:
        return maxAddressListBytes;
      default:
        return std::nullopt;
    }
  }
  switch (type) {
    case Message::ready:
    case Message::askLocalAddresses:
      return 0;
    case Message::answer:
      return maxAnswerBytes;
    case Message::failed:
      return 1 + maxErrorBytes;
    case Message::lookup:
      return maxHostNameBytes;
    case Message::alert:
      return maxAlertBytes;
    default:
      return std::nullopt;
  }
}

std::string frame(Message type, std::string_view payload) {
  std::string out;
  out.reserve(kHeaderBytes + payload.size());
  out += static_cast<char>(type);
  putU32(out, static_cast<std::uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

util::Expected<std::optional<Frame>> FrameReader::next() {
  if (buffer_.empty()) return std::optional<Frame>();
  const auto type = static_cast<Message>(buffer_[0]);
  const auto cap = payloadCap(reader_, type);
  // Checked on the first byte alone, so an unknown type fails without waiting for a length.
  // Failing consumes nothing, so calling again gives the same error.
  if (!cap)
    return util::fail(util::Error::New("a message of an unknown type (byte " +
                                       std::to_string(static_cast<unsigned char>(buffer_[0])) +
                                       ")"));
  if (buffer_.size() < kHeaderBytes) return std::optional<Frame>();
  const std::size_t length = getU32(std::string_view(buffer_).substr(1, 4));
  if (length > *cap)
    return util::fail(util::Error::New("a message of " + std::to_string(length) +
                                       " bytes, over its limit of " + std::to_string(*cap)));
  if (buffer_.size() < kHeaderBytes + length) return std::optional<Frame>();
  Frame message{type, buffer_.substr(kHeaderBytes, length)};
  // Bytes after this message stay as the start of the next one, so one read may yield several.
  buffer_.erase(0, kHeaderBytes + length);
  return std::optional<Frame>(std::move(message));
}

std::string scriptPayload(std::chrono::milliseconds budget, std::string_view text) {
  std::string out;
  putBudget(out, budget);
  out.append(text);
  return out;
}

std::string questionPayload(std::chrono::milliseconds budget, std::string_view url,
                            std::string_view host) {
  std::string out;
  putBudget(out, budget);
  putU32(out, static_cast<std::uint32_t>(url.size()));
  out.append(url);
  out.append(host);
  return out;
}

std::string failedPayload(bool done, std::string_view error) {
  std::string out(done ? "1" : "0");
  // Cut to fit the cap, which allows one more byte for the flag.
  out.append(error.substr(0, maxErrorBytes));
  return out;
}

util::Expected<ScriptRequest> parseScript(std::string_view payload) {
  if (payload.size() < 4) return util::fail(tooShort("script"));
  return ScriptRequest{std::chrono::milliseconds(getU32(payload)), payload.substr(4)};
}

util::Expected<Question> parseQuestion(std::string_view payload) {
  if (payload.size() < 8) return util::fail(tooShort("question"));
  const std::size_t urlLength = getU32(payload.substr(4));
  // Subtracting is safe from wrapping because the size is at least 8 here. With a 20-byte payload,
  // a URL length of 12 leaves an empty host and 13 is refused.
  if (urlLength > payload.size() - 8) return util::fail(tooShort("question"));
  return Question{std::chrono::milliseconds(getU32(payload)), payload.substr(8, urlLength),
                  payload.substr(8 + urlLength)};
}

util::Expected<Failure> parseFailed(std::string_view payload) {
  if (payload.empty()) return util::fail(tooShort("failure"));
  return Failure{payload[0] == '1', payload.substr(1)};
}

}  // namespace proxy_script

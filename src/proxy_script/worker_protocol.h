// The messages between the program and the process that runs its proxy
// auto-configuration script (worker_process.h), over one stream socket.
//
// A message is a type byte, the payload's length (4 bytes, little endian)
// and the payload. Each side reads only the types the other side sends, and
// each type has a cap on its payload; a reader refuses an unknown type or a
// length over the cap as soon as it has the five header bytes, before it
// holds any of the payload. So whatever a broken or hostile worker writes is
// an error at once: it cannot make the program hold more than one capped
// message, nor be read as a message of another kind.
//
// A conversation: the program sends `script`; the worker answers `ready` or
// `failed`. Then, one at a time, the program sends `question` and the worker
// ends it with `answer` or `failed`, having sent any number of `lookup` and
// `askLocalAddresses` (each answered before it goes on) and `alert` on the
// way.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proxy_script/script.h"
#include "util/expected.h"

namespace proxy_script {

enum class Message : char {
  // The program to the worker.
  script = 'S',          // budget, then the script's text
  question = 'Q',        // budget, the URL's length (4 bytes), the URL, the host
  addresses = 'A',       // a lookup's addresses, ";"-separated; empty: none
  localAddresses = 'L',  // the host's own addresses, ";"-separated
  // The worker to the program.
  ready = 'R',              // the script compiled and ran; empty
  answer = 'P',             // what FindProxyForURL answered
  failed = 'F',             // '1' when the worker is done for good, else '0'; the error's text
  lookup = 'D',             // a host name to look up
  askLocalAddresses = 'I',  // empty
  alert = 'T',              // a text the script handed to alert()
};

// Who reads: each side accepts only what the other sends.
enum class Reader { program, worker };

// The largest payloads (a name and an alert text: script.h). A budget is
// milliseconds in 4 bytes.
inline constexpr std::size_t maxScriptBytes = 1u << 20;
inline constexpr std::size_t maxAnswerBytes = 64u << 10;
inline constexpr std::size_t maxErrorBytes = 2u << 10;
inline constexpr std::size_t maxAddressListBytes = 16u << 10;
inline constexpr std::size_t maxQuestionBytes = 16u << 10;

// The payload cap of `type` for `reader`; none when that reader never
// receives such a message.
std::optional<std::size_t> payloadCap(Reader reader, Message type);

// One message as it goes on the wire.
std::string frame(Message type, std::string_view payload);

struct Frame {
  Message type;
  std::string payload;
};

// Reads messages out of the bytes received so far.
class FrameReader {
 public:
  explicit FrameReader(Reader reader) : reader_(reader) {}
  // Adds received bytes.
  void append(std::string_view bytes) { buffer_.append(bytes); }
  // The next whole message, none while more bytes are needed; an error for
  // a type this reader does not accept or a length over its cap.
  util::Expected<std::optional<Frame>> next();
  // True when bytes of a message not yet whole are held.
  bool partial() const { return !buffer_.empty(); }

 private:
  Reader reader_;
  std::string buffer_;
};

// Payloads with more than one part.
std::string scriptPayload(std::chrono::milliseconds budget, std::string_view text);
std::string questionPayload(std::chrono::milliseconds budget, std::string_view url,
                            std::string_view host);
std::string failedPayload(bool done, std::string_view error);

struct ScriptRequest {
  std::chrono::milliseconds budget;
  std::string_view text;
};
struct Question {
  std::chrono::milliseconds budget;
  std::string_view url, host;
};
struct Failure {
  bool done;
  std::string_view error;
};
// Each fails for a payload too short for its parts. The views point into
// `payload`.
util::Expected<ScriptRequest> parseScript(std::string_view payload);
util::Expected<Question> parseQuestion(std::string_view payload);
util::Expected<Failure> parseFailed(std::string_view payload);

}  // namespace proxy_script

/*
 * Pulls the top-level message text out of a refusal's body: readJson drives the reader, whose key
 * hook marks the member that the value hook then stores.
 */
#include "bodies/refusal_json.h"

#include <fmt/format.h>

#include "bodies/json_reading.h"
#include "util/ascii_case.h"

namespace discovery {
namespace {

// Only the message's text is kept: the body's cost is that text, whatever
// else it holds.
class refusalReader : public jsonEventReader {
 public:
  std::string takeMessage() { return std::move(message_); }

 private:
  bool onValue(Kind kind, std::string* text) override {
    if (depth() == 0) {
      if (kind == Kind::Null || kind == Kind::Object) return true;
      return fail(fmt::format("the body is {}, not an object", describe(kind)));
    }
    // Null returns before the store, so it leaves an earlier text in place:
    // {"message":"a","Message":null} gives "a".
    if (depth() != 1 || !inMessage_ || kind == Kind::Null) return true;
    if (kind != Kind::String)
      return fail(fmt::format("\"message\" is {}, not text", describe(kind)));
    message_ = std::move(*text);
    return true;
  }

  // Must hold in every case where onValue reaches its store, since the text pointer is null for a
  // string not asked for here.
  bool wantsText() override { return depth() == 1 && inMessage_; }

  bool onKey(std::string_view name) override {
    if (depth() == 1) inMessage_ = util::equalsIgnoringCase(name, "message");
    return true;
  }

  void onClose() override {
    if (depth() <= 1) inMessage_ = false;
  }

  bool inMessage_ = false;
  std::string message_;
};

}  // namespace

util::Expected<std::string> decodeRefusalMessage(std::string_view body) {
  refusalReader reader;
  if (auto read = readJson(body, reader); !read) return util::fail(read.error());
  return reader.takeMessage();
}

}  // namespace discovery

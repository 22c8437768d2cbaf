/*
 * Collects the texts of the top-level "servers" array as readJson reports events. A matching key
 * sets one flag and the opening of its array a second, under which values at depth 2 count as
 * entries. A failed walk returns the error and drops entries already read.
 */
#include "bodies/server_list_json.h"

#include <fmt/format.h>

#include "bodies/json_reading.h"
#include "util/ascii_case.h"

namespace discovery {
namespace {

// Depth 0 is outside everything, 1 inside the object, 2 inside a member's
// value: the entries, when that member is "servers".
class serverListReader : public jsonEventReader {
 public:
  serverListJSON takeResult() { return std::move(result_); }

 private:
  bool onValue(Kind kind, std::string* text) override {
    switch (depth()) {
      case 0:
        if (kind == Kind::Null || kind == Kind::Object) return true;
        return fail(fmt::format("cannot decode {} into a server list object", describe(kind)));
      case 1:
        if (!inServers_) return true;
        // Cleared before the kind is looked at, so a later null empties the list too:
        // {"servers":["a"],"Servers":null} gives none.
        result_.Servers.clear();
        if (kind == Kind::Null) return true;
        if (kind != Kind::Array) {
          return fail(fmt::format("cannot decode {} into the servers list", describe(kind)));
        }
        readingEntries_ = true;
        return true;
      case 2:
        if (!readingEntries_) return true;
        if (kind != Kind::String) {
          return fail(fmt::format("cannot decode {} into a server entry", describe(kind)));
        }
        if (result_.Servers.size() >= kMaxServersPerList) {
          return fail(fmt::format("more than {} servers in one list", kMaxServersPerList));
        }
        result_.Servers.push_back(std::move(*text));
        return true;
      default:
        return true;
    }
  }

  bool wantsText() override {
    // At the limit the text is not asked for, so entry 1025 reaches onValue with a null pointer;
    // the size check there must stay ahead of the move.
    return depth() == 2 && readingEntries_ && result_.Servers.size() < kMaxServersPerList;
  }

  bool onKey(std::string_view name) override {
    if (depth() == 1) inServers_ = util::equalsIgnoringCase(name, "servers");
    return true;
  }

  void onClose() override {
    // The entries array closes at depth 1; a flag left set would make {"servers":[],"x":[1]} fail
    // on the 1.
    if (depth() <= 1) readingEntries_ = false;
  }

  bool inServers_ = false;
  bool readingEntries_ = false;
  serverListJSON result_;
};

}  // namespace

util::Expected<serverListJSON> decodeServerList(std::string_view body) {
  serverListReader reader;
  if (auto read = readJson(body, reader); !read) return util::fail(read.error());
  return reader.takeResult();
}

}  // namespace discovery

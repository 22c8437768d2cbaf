// The decoder walks the body with nlohmann's event (SAX) interface instead of
// building a document: the parser behind it keeps its nesting on the heap, so
// a deeply nested body cannot exhaust the stack, and the walk sees the keys
// in the order of the text, which is what lets the last spelling of a key win
// even when "Name" and "name" both appear. Every structural rule is checked as
// the event arrives, so a bad element stops the walk at once.
#include "discovery/printer_list_json.h"

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace discovery {
namespace {

using json = nlohmann::json;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Follows the events of one body. Depth 0 is outside everything, 1 inside
// the top-level array, 2 inside a printer object, deeper inside a member
// that is ignored.
class PrinterListReader {
 public:
  enum class Kind { Null, Boolean, Number, String, Object, Array };

  bool null() { return value(Kind::Null, nullptr); }
  bool boolean(bool) { return value(Kind::Boolean, nullptr); }
  bool number_integer(json::number_integer_t) { return value(Kind::Number, nullptr); }
  bool number_unsigned(json::number_unsigned_t) { return value(Kind::Number, nullptr); }
  bool number_float(json::number_float_t, const json::string_t&) {
    return value(Kind::Number, nullptr);
  }
  bool string(json::string_t& text) { return value(Kind::String, &text); }
  bool binary(json::binary_t&) { return fail("unexpected binary value"); }

  bool start_object(std::size_t) {
    if (depth_ == 1) {
      if (list_.size() >= kMaxPrintersPerList) {
        return fail(fmt::format("more than {} printers in one list", kMaxPrintersPerList));
      }
      list_.push_back(std::make_shared<printerJSON>());
      field_ = nullptr;
      ++depth_;
      return true;
    }
    return open(Kind::Object);
  }
  bool start_array(std::size_t) {
    if (depth_ == 0) {
      ++depth_;
      return true;
    }
    return open(Kind::Array);
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& name) {
    if (depth_ != 2) return true;
    printerJSON& printer = *list_.back();
    if (equalsIgnoringCase(name, "name")) {
      field_ = &printer.Name;
      fieldName_ = "name";
    } else if (equalsIgnoringCase(name, "description")) {
      field_ = &printer.Description;
      fieldName_ = "description";
    } else {
      field_ = nullptr;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = e.what();
    if (const auto end = what.find("] "); !what.empty() && what[0] == '[' && end != what.npos) {
      what.remove_prefix(end + 2);
    }
    return fail(std::string(what));
  }

  util::Expected<PrinterList> result() && {
    if (error_) return util::fail(*error_);
    return std::move(list_);
  }

 private:
  static std::string_view describe(Kind kind) {
    switch (kind) {
      case Kind::Null:
        return "null";
      case Kind::Boolean:
        return "a boolean";
      case Kind::Number:
        return "a number";
      case Kind::String:
        return "a string";
      case Kind::Object:
        return "an object";
      case Kind::Array:
        return "an array";
    }
    return "a value";
  }

  // A scalar value, or the opening of a container at `depth_`.
  bool check(Kind kind) {
    if (depth_ == 0) {
      if (kind == Kind::Null) return true;
      return fail(fmt::format("the body is {}, not a list of printers", describe(kind)));
    }
    const size_t index = list_.size() + skipped_;
    if (depth_ == 1) {
      if (kind == Kind::Null) {
        ++skipped_;
        return true;
      }
      return fail(fmt::format("element {} is {}, not a printer object", index, describe(kind)));
    }
    if (depth_ == 2 && field_ != nullptr && kind != Kind::String && kind != Kind::Null) {
      return fail(
          fmt::format("element {}: \"{}\" is {}, not text", index - 1, fieldName_, describe(kind)));
    }
    return true;
  }

  bool value(Kind kind, const std::string* text) {
    if (!check(kind)) return false;
    if (depth_ == 2 && field_ != nullptr && text != nullptr) *field_ = *text;
    return true;
  }

  bool open(Kind kind) {
    if (!check(kind)) return false;
    if (depth_ >= kMaxJsonNesting) {
      return fail(fmt::format("values nested deeper than {} levels", kMaxJsonNesting));
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ == 2 || depth_ == 1) field_ = nullptr;
    return true;
  }

  bool fail(std::string message) {
    if (!error_) error_ = util::Error::New(std::move(message));
    return false;
  }

  size_t depth_ = 0;
  size_t skipped_ = 0;
  PrinterList list_;
  std::string* field_ = nullptr;
  std::string_view fieldName_;
  std::optional<util::Error> error_;
};

}  // namespace

util::Expected<PrinterList> decodePrinterList(std::string_view body) {
  PrinterListReader reader;
  try {
    json::sax_parse(body.begin(), body.end(), &reader);
  } catch (const std::exception& e) {
    // The event interface reports syntax errors to the reader; what still
    // throws is running out of memory or a library fault.
    return util::fail(util::Error::New(e.what()));
  }
  return std::move(reader).result();
}

}  // namespace discovery

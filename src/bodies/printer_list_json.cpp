// The decoder follows the body's events (json_reading.h) and checks every
// structural rule as the event arrives, so a bad element stops the walk at
// once; seeing the keys in the order of the text is what lets the last
// spelling of a key win even when "Name" and "name" both appear.
#include "bodies/printer_list_json.h"

#include <fmt/format.h>

#include <memory>
#include <string>

#include "bodies/json_reading.h"
#include "util/ascii_case.h"

namespace discovery {
namespace {

// Depth 0 is outside everything, 1 inside the top-level array, 2 inside a
// printer object, deeper inside a member that is ignored.
class printerListReader : public jsonEventReader {
 public:
  PrinterList takeList() { return std::move(list_); }

 private:
  bool onValue(Kind kind, std::string* text) override {
    switch (depth()) {
      case 0:
        if (kind == Kind::Null || kind == Kind::Array) return true;
        return fail(fmt::format("the body is {}, not a list of printers", describe(kind)));
      case 1:
        if (kind == Kind::Null) {
          ++skipped_;
          return true;
        }
        if (kind != Kind::Object) {
          return fail(
              fmt::format("element {} is {}, not a printer object", index(), describe(kind)));
        }
        if (list_.size() >= kMaxPrintersPerList) {
          return fail(fmt::format("more than {} printers in one list", kMaxPrintersPerList));
        }
        list_.push_back(std::make_shared<printerJSON>());
        field_ = nullptr;
        return true;
      case 2:
        if (field_ == nullptr || kind == Kind::Null) return true;
        if (kind != Kind::String) {
          return fail(fmt::format("element {}: \"{}\" is {}, not text", index() - 1, fieldName_,
                                  describe(kind)));
        }
        *field_ = std::move(*text);
        return true;
      default:
        return true;
    }
  }

  bool wantsText() override { return depth() == 2 && field_ != nullptr; }

  bool onKey(std::string_view name) override {
    if (depth() != 2) return true;
    printerJSON& printer = *list_.back();
    if (util::equalsIgnoringCase(name, "name")) {
      field_ = &printer.Name;
      fieldName_ = "name";
    } else if (util::equalsIgnoringCase(name, "description")) {
      field_ = &printer.Description;
      fieldName_ = "description";
    } else {
      field_ = nullptr;
    }
    return true;
  }

  void onClose() override {
    if (depth() <= 2) field_ = nullptr;
  }

  // The position in the array of the element being read.
  size_t index() const { return list_.size() + skipped_; }

  size_t skipped_ = 0;
  PrinterList list_;
  std::string* field_ = nullptr;
  std::string_view fieldName_;
};

}  // namespace

util::Expected<PrinterList> decodePrinterList(std::string_view body) {
  printerListReader reader;
  if (auto read = readJson(body, reader); !read) return util::fail(read.error());
  return reader.takeList();
}

}  // namespace discovery

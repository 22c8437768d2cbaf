#include "discovery/printer_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "program/errors.h"
#include "util/output_file.h"
#include "util/render.h"
#include "zklog/zklog.h"

namespace discovery {
namespace {

// std::string_view compares through char_traits<char>, which orders bytes
// as unsigned char, and a prefix before the longer text.
bool nameLess(const printerJSON& a, const printerJSON& b) {
  return std::string_view(a.Name) < std::string_view(b.Name);
}

// Appends one field of a printer block. Line feeds, carriage returns and
// NULs become blanks in every field: the caller reads three lines per
// printer, so one server's line break would shift every block after it. A
// description also has its backslashes and commas made blanks.
void appendField(std::string& out, std::string_view field, bool isDescription) {
  for (const char c : field) {
    const bool endsLine = c == '\n' || c == '\r' || c == '\0';
    const bool separator = isDescription && (c == '\\' || c == ',');
    out.push_back(endsLine || separator ? ' ' : c);
  }
}

}  // namespace

bool printerList::Less(size_t i, size_t j) const { return nameLess(*printers[i], *printers[j]); }

void printerList::Swap(size_t i, size_t j) { std::swap(printers[i], printers[j]); }

util::Status writePrinterListIntoFile(PrinterList& printers, const std::string& outputFileName) {
  // The list goes to a new file that replaces the earlier one only when it is
  // complete, so a failed write leaves the caller the earlier list whole.
  auto file = util::OutputFile::create(outputFileName, 0666);
  if (!file) {
    zklog::Errorf("failed to create file {}: err {}", zklog::verbatim(outputFileName),
                  file.error());
    return util::fail(ErrListOutputFileCreationFailed);
  }

  // A failed mark alone is not reported: the write of the blocks decides.
  (void)file->write("\xEF\xBB\xBF");

  std::sort(printers.begin(), printers.end(),
            [](const auto& a, const auto& b) { return nameLess(*a, *b); });

  // The text is sized once: a list of a hundred megabytes must not hold an
  // old and a new buffer at the same time while it grows.
  size_t size = 0;
  for (const auto& p : printers)
    size += p->server.size() + p->Name.size() + p->Description.size() + 3;
  std::string text;
  text.reserve(size);
  for (size_t i = 0; i < printers.size(); ++i) {
    const printerJSON& p = *printers[i];
    if (i > 0) text += '\n';
    appendField(text, p.server, false);
    text += '\n';
    appendField(text, p.Name, false);
    text += '\n';
    appendField(text, p.Description, true);
  }
  util::Status written = file->write(text);
  if (written) written = file->commit();
  if (!written) {
    zklog::Supportf("failed to write printer list into file {}", util::quoted(outputFileName));
    return written;
  }
  return util::ok();
}

}  // namespace discovery

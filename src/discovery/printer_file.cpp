#include "discovery/printer_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "discovery/errors.h"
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

// Writes all of `data`, resuming after short writes; the error text names
// the file the way the create error does.
util::Status writeAll(int fd, std::string_view data, const std::string& fileName) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return util::fail(
          util::Error::New(fmt::format("write {}: {}", fileName, std::strerror(errno))));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return util::ok();
}

// Closes the descriptor on every way out.
class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() { ::close(fd_); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

bool printerList::Less(size_t i, size_t j) const { return nameLess(*printers[i], *printers[j]); }

void printerList::Swap(size_t i, size_t j) { std::swap(printers[i], printers[j]); }

util::Status writePrinterListIntoFile(PrinterList& printers, const std::string& outputFileName) {
  const int fd = ::open(outputFileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    const std::string reason = std::strerror(errno);
    zklog::Errorf("failed to create file {}: err open {}: {}", outputFileName, outputFileName,
                  reason);
    return util::fail(ErrListOutputFileCreationFailed);
  }
  FileCloser closer(fd);

  // A failed mark alone is not reported: the write of the blocks decides.
  (void)writeAll(fd, "\xEF\xBB\xBF", outputFileName);

  std::sort(printers.begin(), printers.end(),
            [](const auto& a, const auto& b) { return nameLess(*a, *b); });

  std::string text;
  for (size_t i = 0; i < printers.size(); ++i) {
    const printerJSON& p = *printers[i];
    if (i > 0) text += '\n';
    appendField(text, p.server, false);
    text += '\n';
    appendField(text, p.Name, false);
    text += '\n';
    appendField(text, p.Description, true);
  }
  if (auto written = writeAll(fd, text, outputFileName); !written) {
    zklog::Supportf("failed to write printer list into file {}", util::quoted(outputFileName));
    return written;
  }
  return util::ok();
}

}  // namespace discovery

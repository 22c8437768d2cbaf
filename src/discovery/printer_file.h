// The output file of listPrinters: a UTF-8 byte-order mark, then three lines
// per printer (server, name, description), sorted by name. Line feeds,
// carriage returns and NULs in the fields are written as blanks.
#pragma once

#include <cstddef>
#include <string>

#include "bodies/printer.h"
#include "util/expected.h"

namespace discovery {

// The sorting view of a printer list: byte-wise unsigned order of `Name`,
// no case folding, a prefix before the longer name.
struct printerList {
  PrinterList& printers;

  size_t Len() const { return printers.size(); }
  bool Less(size_t i, size_t j) const;
  void Swap(size_t i, size_t j);
};

// Sorts `printers` in place (not stably) and writes them to `outputFileName`,
// created afresh. Fails with ErrListOutputFileCreationFailed when the file
// cannot be created, and with the write error as it is when writing fails.
util::Status writePrinterListIntoFile(PrinterList& printers, const std::string& outputFileName);

}  // namespace discovery

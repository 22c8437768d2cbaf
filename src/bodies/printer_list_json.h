// The JSON form of a server's printer list. Pure: no logging and no I/O, so
// the fuzz target can link it on its own.
#pragma once

#include <cstddef>
#include <string_view>

#include "bodies/printer.h"
#include "util/expected.h"

namespace discovery {

// Lists longer than this are refused: each element costs far more memory
// than the few bytes of "{}," it takes in a hostile body.
inline constexpr size_t kMaxPrintersPerList = 100000;

// Decodes a body that is a JSON array of printer objects, keeping the array's
// order. "name" and "description" are matched in any letter case; when an
// object holds several spellings of one key, the last one in the text counts,
// and a null value leaves the field as it was. Null elements carry no printer
// and are skipped. A body of null gives an empty list, as does [].
// Strings are read leniently: invalid UTF-8 and lone surrogate escapes become
// U+FFFD (json_reading.h). Fails for anything else: not JSON, trailing text,
// a top-level value that is not an array, an element that is neither an
// object nor null, a "name" or "description" that is not text or null, more
// than kMaxPrintersPerList printers, and nesting deeper than kMaxJsonNesting.
util::Expected<PrinterList> decodePrinterList(std::string_view body);

}  // namespace discovery

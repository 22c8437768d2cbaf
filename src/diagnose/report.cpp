/*
 * Puts the outcome of one exchange into text in two forms. describe gives words for a reader,
 * filled in from the exchange's count, status or detail where the outcome has one; outcomeName
 * gives a fixed identifier spelled like the enumerator. Both switches leave by break for a plain
 * failure and reach the last return, so a value outside the enum reads as "failed" too.
 */
#include "diagnose/report.h"

#include <fmt/format.h>

namespace diagnose {

std::string describe(const Exchange& e) {
  switch (e.outcome) {
    case Outcome::printers:
      return fmt::format("{} printers", e.printers);
    case Outcome::serverList:
      return e.detail;
    case Outcome::emptyList:
      return "an empty list";
    case Outcome::notAPrinterList:
      return "body not a printer list";
    case Outcome::bodyNotRead:
      return "body not read whole";
    case Outcome::httpStatus:
      // The detail wins when there is one; with an empty detail and status 404 the text is "HTTP
      // status 404".
      return fmt::format("HTTP status {}", e.detail.empty() ? std::to_string(e.status) : e.detail);
    case Outcome::nameNotFound:
      return "name not found";
    case Outcome::refused:
      return "refused";
    case Outcome::timedOut:
      return "no answer within the limit";
    case Outcome::tls:
      return "TLS failure";
    case Outcome::failed:
      break;
  }
  return "failed";
}

const char* outcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::printers:
      return "printers";
    case Outcome::serverList:
      return "serverList";
    case Outcome::emptyList:
      return "emptyList";
    case Outcome::notAPrinterList:
      return "notAPrinterList";
    case Outcome::bodyNotRead:
      return "bodyNotRead";
    case Outcome::httpStatus:
      return "httpStatus";
    case Outcome::nameNotFound:
      return "nameNotFound";
    case Outcome::refused:
      return "refused";
    case Outcome::timedOut:
      return "timedOut";
    case Outcome::tls:
      return "tls";
    case Outcome::failed:
      break;
  }
  return "failed";
}

}  // namespace diagnose

// What a diagnosis says of one discovery run: every candidate server with
// how it was found and what became of each request, the name server's
// DNS-SD answers, the proxy decision, plain findings and a summary. The
// recorder fills it as the run goes (recorder.h); render.h writes it for a
// person or a program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace diagnose {

// What one exchange with a candidate came to.
enum class Outcome {
  printers,         // a printer list: `printers` of them
  serverList,       // a known-server list: `detail` says how many
  emptyList,        // a valid list with no printer
  notAPrinterList,  // status 200, a body that is no printer list
  bodyNotRead,      // status 200, the body broke off or was too long
  httpStatus,       // another status: `status`
  nameNotFound,     // the name did not resolve
  refused,          // the connection was refused
  timedOut,         // no answer within the exchange's limit
  tls,              // the TLS handshake failed
  failed,           // any other failure: `detail`
};

// One exchange: through which client, what it came to, how long it took.
struct Exchange {
  std::string client;  // "direct" or "proxied"
  Outcome outcome = Outcome::failed;
  int status = 0;            // httpStatus, and 200 for the first four outcomes
  std::size_t printers = 0;  // printers
  std::string detail;        // the error's text, for the failures
  double milliseconds = 0;
};

struct Candidate {
  std::string host;                    // host text as asked: "name:port"
  std::string foundBy;                 // how the run came to ask it
  std::vector<std::string> addresses;  // where known without asking again
  std::vector<Exchange> exchanges;     // in the order they ended
  // A numbered name: its number (1 to 20) and its domain ("" when rooted);
  // the table shows a run of them that fared alike as one row.
  int number = 0;
  std::string numberedUnder;
};

// An mDNS entry that was heard and left out.
struct LeftOut {
  std::string instance;
  std::string heardFrom;
  std::string why;
};

// One DNS-SD question of the browse and its answer.
struct DnsQuestion {
  std::string name;
  std::string type;    // PTR, SRV, TXT
  std::string answer;  // "3 records", "no records", "failed: ..."
  bool failed = false;
  double milliseconds = 0;
};

// One link of one family as the mDNS browse used it.
struct Link {
  std::string name;
  std::string family;  // IPv4, IPv6
  bool up = false, multicast = false, joined = false;
  std::string joinError;
  std::uint64_t queriesSent = 0, datagramsHeard = 0, responsesBelieved = 0;
  // Dropped: not from the link (origin checks), not decoded, a query (its
  // records are its sender's), over the announcing host's share.
  std::uint64_t droppedOffLink = 0, droppedMalformed = 0, droppedQueries = 0, droppedOverShare = 0;
};

struct Summary {
  std::size_t serversAsked = 0;
  std::size_t serversAnswered = 0;  // with at least one printer
  std::size_t printers = 0;         // in the run's result
  double seconds = 0;
};

struct Report {
  std::vector<Candidate> candidates;
  std::vector<LeftOut> leftOut;
  std::vector<Link> links;
  std::vector<std::string> searchDomains;
  std::vector<DnsQuestion> dnsQuestions;
  std::string proxy;  // the proxied client: its proxy, none, or why none
  std::vector<std::string> findings;
  Summary summary;
};

// The outcome's words in the report ("refused", "HTTP status 404", ...).
std::string describe(const Exchange& exchange);
// The outcome's name in the JSON ("refused", "httpStatus", ...).
const char* outcomeName(Outcome outcome);

}  // namespace diagnose

// The name server's side of a DNS-SD browse: questions asked of the system's
// resolver, each under a deadline of its own, and their answers handed back
// on the thread that waits for them.
//
// A browse asks a few dozen questions, most of them at once, and must end at
// its deadline whatever the name server does. So the interface is one of
// events rather than blocking calls: ask() sends, wait() hands each answer
// to its handler as it comes (a handler may ask further questions), and a
// question whose time runs out fails then, even when the library is still
// waiting for it. questions.h keeps the book of the questions on every
// platform; the platform file (resolver_linux.cpp, resolver_windows.cpp)
// holds the library; tests of the browse use a fake resolver.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "mdns/dns_message.h"
#include "util/clock.h"
#include "util/expected.h"

namespace dnssd {

// A name and the record type asked for it (PTR, SRV or TXT).
struct Question {
  mdns::DnsName name;
  uint16_t type = 0;
};

// The records of the asked type in an answer's answer section, whatever
// their owner name: the name server follows a CNAME chain itself and puts
// its end in the same answer. A name without such records (no such name, or
// no data of the type) is an answer with no records, not a failure.
using Records = std::vector<mdns::ResourceRecord>;

// The name of a question's record type as logs and reports show it: "PTR",
// "SRV", "TXT", or "?" for a type a browse never asks.
const char* typeName(uint16_t type);

// Receives the records of one question, or why there are none.
using Answered = std::function<void(util::Expected<Records>)>;

// The failure of a question whose deadline came first; compared by identity.
const util::Error& ErrTimedOut();

// Sends questions to the workstation's name servers.
class Resolver {
 public:
  virtual ~Resolver() = default;

  // Sends `question`; a later wait() hands its records to `answered`, or
  // ErrTimedOut() once `until` has passed.
  virtual void ask(const Question& question, std::chrono::steady_clock::time_point until,
                   Answered answered) = 0;

  // Hands out answers as they come until every question asked, those asked
  // by the handlers included, has had its answer or failed.
  virtual void wait() = 0;
};

// The system's resolver: the name servers of /etc/resolv.conf through c-ares
// on Linux, DnsQuery_W on Windows, its questions' deadlines and its waits
// timed on `clock`. Fails when the library cannot start.
util::Expected<std::unique_ptr<Resolver>> makeSystemResolver(
    std::shared_ptr<const util::Clock> clock = util::steadyClock());

}  // namespace dnssd

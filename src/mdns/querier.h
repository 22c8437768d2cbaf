// When the browser asks, and what: the query for the service at growing
// intervals (RFC 6762, section 5.2), naming the instances already delivered
// as known answers (section 7.1), and the questions about names it was told
// of only in part, each asked a few times and then given up, all of them
// together at most once per questionSpacing. Whatever the link announces,
// this sends a few small datagrams a second at most. It only decides: the
// browser's querier task sends what it gives, on every link.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mdns/dns_message.h"

namespace mdns {

using Clock = std::chrono::steady_clock;

// When the browser asks. Tests shorten the times.
struct QuerySchedule {
  // Between the first two queries for the service; each later interval is
  // twice the one before. Questions about one instance or host follow the
  // same pattern: asked at once, after this, then after twice this.
  std::chrono::milliseconds firstInterval{1000};
  // Messages of such questions go out at most this often, however many
  // instances and hosts are waiting to be asked about.
  std::chrono::milliseconds questionSpacing{100};
};

// Bounds on what the link can make the browser ask.
inline constexpr int kMaxQuestionsPerName = 3;         // then the name is given up
inline constexpr size_t kMaxInstancesAskedAbout = 64;  // at once; others wait to be heard again
inline constexpr size_t kMaxInstancesAskedAboutPerSource = 16;  // of those, announced by one host
inline constexpr size_t kMaxHostsAskedAbout = 64;  // at once; further lookups fail at once
inline constexpr size_t kMaxQueryBytes = 1440;     // one Ethernet frame, as RFC 6762 advises
inline constexpr auto kLongestQueryInterval = std::chrono::hours(1);

// The queries for the service of one browse: the first at once, then after
// the schedule's first interval, each interval twice the one before, up to
// kLongestQueryInterval.
class ServiceQueries {
 public:
  ServiceQueries(Clock::time_point start, const QuerySchedule& schedule)
      : next_(start), interval_(schedule.firstInterval) {}

  Clock::time_point next() const { return next_; }
  // Whether a query is due at `now`; if so, the one after it is scheduled.
  bool takeDue(Clock::time_point now);

 private:
  Clock::time_point next_;
  std::chrono::milliseconds interval_;
};

// Names being asked about (instances heard of without their SRV record, or
// hosts whose addresses are looked up), by key: each is asked at once, then
// after the schedule's first interval and twice that, and given up when the
// last question goes unanswered.
class AskedNames {
 public:
  // At most `capacity` names at once, at most `perSource` of one source.
  AskedNames(size_t capacity, size_t perSource) : capacity_(capacity), perSource_(perSource) {}

  // Starts asking about `name` for `source`, first at `now`; false when it
  // is asked about already or no place is left for it.
  bool add(const std::string& key, const DnsName& name, const std::string& source,
           Clock::time_point now);
  bool contains(const std::string& key) const { return asked_.count(key) != 0; }
  // Stops asking (the answer came, or a goodbye).
  void erase(const std::string& key) { asked_.erase(key); }
  size_t size() const { return asked_.size(); }

  // The earliest time a question or a giving up is due, or `later`.
  Clock::time_point nextDue(Clock::time_point later) const;

  // Adds to `questions` one question of each of `types` for every name due
  // at `now`, as long as the message stays within kMaxQueryBytes (`bytes`
  // counts the message so far), and gives up the names whose last question
  // went unanswered. True when any was given up.
  bool takeDue(std::initializer_list<uint16_t> types, Clock::time_point now,
               const QuerySchedule& schedule, std::vector<Question>& questions, size_t& bytes);

 private:
  struct Asked {
    DnsName name;
    int asked = 0;          // questions sent so far
    Clock::time_point due;  // of the next question, or of giving up after the last
    std::string source;
  };
  size_t heldBy(const std::string& source) const;

  size_t capacity_;
  size_t perSource_;
  std::map<std::string, Asked> asked_;
};

// What to send when: the service's queries (once a browse began) and the
// questions about instances and hosts.
class Querier {
 public:
  explicit Querier(const QuerySchedule& schedule);

  // Starts the queries for `serviceName`, the first one due at `now`.
  void startQueries(const DnsName& serviceName, Clock::time_point now);

  // Instances heard of without their SRV record, and hosts looked up.
  AskedNames& instances() { return instances_; }
  AskedNames& hosts() { return hosts_; }
  const QuerySchedule& schedule() const { return schedule_; }

  // When something is due next, counted from `now`.
  Clock::time_point nextWake(Clock::time_point now) const;

  struct Due {
    std::vector<std::vector<uint8_t>> messages;  // to send on every link
    bool serviceQuery = false;                   // the query for the service is among them
    bool gaveUp = false;                         // a name was given up
  };
  using KnownAnswersOf = std::function<std::vector<KnownAnswer>(const DnsName& serviceName)>;

  // What is due at `now`, the query for the service naming what
  // `knownAnswers` gives.
  Due takeDue(Clock::time_point now, const KnownAnswersOf& knownAnswers);

  // The query for the service, out of turn (for a link that just came up),
  // the schedule left as it is; none before a browse began.
  std::optional<std::vector<uint8_t>> serviceQuery(const KnownAnswersOf& knownAnswers) const;

 private:
  QuerySchedule schedule_;
  std::optional<DnsName> serviceName_;
  std::optional<ServiceQueries> queries_;
  AskedNames instances_{kMaxInstancesAskedAbout, kMaxInstancesAskedAboutPerSource};
  AskedNames hosts_{kMaxHostsAskedAbout, SIZE_MAX};
  Clock::time_point lastQuestions_{};  // when questions about names last went out
};

}  // namespace mdns

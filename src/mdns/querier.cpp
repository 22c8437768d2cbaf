/*
 * Decides from the time passed in which query messages are due; it keeps no timer and sends
 * nothing. nextWake gives the time at which takeDue next has work, and takeDue returns the service
 * query and one shared message of questions about instances and hosts. Due times advance as
 * messages are taken, so a message handed out counts as sent.
 */
#include "mdns/querier.h"

#include <algorithm>

namespace mdns {
namespace {

// Multicast queries carry identifier 0 (RFC 6762, section 18.1): answers
// are matched by their records, not by the identifier.
constexpr uint16_t kQueryId = 0;

}  // namespace

bool ServiceQueries::takeDue(Clock::time_point now) {
  if (now < next_) return false;
  // Counted from now, not from the old due time, so a late call brings no burst of missed queries.
  // With a first interval of 1 s, queries fall at 0, 1, 3 and 7 s.
  next_ = now + interval_;
  interval_ = std::min<std::chrono::milliseconds>(interval_ * 2, kLongestQueryInterval);
  return true;
}

size_t AskedNames::heldBy(const std::string& source) const {
  size_t n = 0;
  for (const auto& [key, a] : asked_) n += a.source == source;
  return n;
}

bool AskedNames::add(const std::string& key, const DnsName& name, const std::string& source,
                     Clock::time_point now) {
  if (asked_.count(key) || asked_.size() >= capacity_ || heldBy(source) >= perSource_) return false;
  asked_.emplace(key, Asked{name, 0, now, source});
  return true;
}

Clock::time_point AskedNames::nextDue(Clock::time_point later) const {
  for (const auto& [key, a] : asked_) later = std::min(later, a.due);
  return later;
}

bool AskedNames::takeDue(std::initializer_list<uint16_t> types, Clock::time_point now,
                         const QuerySchedule& schedule, std::vector<Question>& questions,
                         size_t& bytes) {
  bool gaveUp = false;
  for (auto it = asked_.begin(); it != asked_.end();) {
    Asked& a = it->second;
    if (a.due > now) {
      ++it;
      continue;
    }
    // The wait after the last question has run out too: with a first interval of 1 s, a name is
    // asked at 0, 1 and 3 s and dropped at 7 s.
    if (a.asked >= kMaxQuestionsPerName) {
      it = asked_.erase(it);
      gaveUp = true;
      continue;
    }
    // The name in full once, then a pointer to it for the other types.
    size_t nameBytes = 1;
    for (const auto& label : a.name.labels) nameBytes += 1 + label.size();
    // Type and class take four bytes; each further type adds six, a two-byte pointer and those
    // four. Labels of 7 and 5 bytes make a 15-byte name, so two types need 25.
    const size_t needed = nameBytes + 4 + (types.size() - 1) * 6;
    // The names left keep their due times and wait for a later message.
    if (bytes + needed > kMaxQueryBytes) break;
    bytes += needed;
    for (const uint16_t type : types) questions.push_back(Question{a.name, type, kClassIN});
    // Intervals of one, two, four... times the first.
    a.due = now + schedule.firstInterval * (1 << a.asked);
    ++a.asked;
    ++it;
  }
  return gaveUp;
}

Querier::Querier(const QuerySchedule& schedule) : schedule_(schedule) {}

void Querier::startQueries(const DnsName& serviceName, Clock::time_point now) {
  serviceName_ = serviceName;
  queries_.emplace(now, schedule_);
}

Clock::time_point Querier::nextWake(Clock::time_point now) const {
  const auto farAway = now + kLongestQueryInterval;
  const auto nextQuery = queries_ ? queries_->next() : farAway;
  auto nextQuestion = instances_.nextDue(hosts_.nextDue(farAway));
  // Before the spacing has passed takeDue collects no questions, so waking earlier for an overdue
  // name would only spin.
  nextQuestion = std::max(nextQuestion, lastQuestions_ + schedule_.questionSpacing);
  return std::min(nextQuery, nextQuestion);
}

std::optional<std::vector<uint8_t>> Querier::serviceQuery(
    const KnownAnswersOf& knownAnswers) const {
  if (!serviceName_) return std::nullopt;
  const std::vector<Question> query = {Question{*serviceName_, kTypePTR, kClassIN}};
  auto encoded = encodeQuery(kQueryId, query, knownAnswers(*serviceName_), kMaxQueryBytes);
  if (!encoded) return std::nullopt;
  return std::move(encoded->wire);
}

Querier::Due Querier::takeDue(Clock::time_point now, const KnownAnswersOf& knownAnswers) {
  Due due;
  if (queries_ && queries_->takeDue(now)) {
    if (auto query = serviceQuery(knownAnswers)) due.messages.push_back(std::move(*query));
    due.serviceQuery = true;
  }
  if (now >= lastQuestions_ + schedule_.questionSpacing) {
    std::vector<Question> questions;
    size_t bytes = 12;  // the header
    due.gaveUp |= instances_.takeDue({kTypeSRV, kTypeTXT}, now, schedule_, questions, bytes);
    // Hosts get the room that instances left in the same message.
    due.gaveUp |= hosts_.takeDue({kTypeA, kTypeAAAA}, now, schedule_, questions, bytes);
    if (!questions.empty()) {
      auto encoded = encodeQuery(kQueryId, questions, {}, kMaxQueryBytes);
      if (encoded) due.messages.push_back(std::move(encoded->wire));
      // A pass that only gives names up does not start a new spacing.
      lastQuestions_ = now;
    }
  }
  return due;
}

}  // namespace mdns

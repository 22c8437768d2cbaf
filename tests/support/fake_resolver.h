// A resolver that answers from a table, for tests of the DNS-SD browse:
// names it was given answer with their records, other names as no such
// name, failing names with their error, and silent names never, so that
// they time out at their deadline. It records every question.
//
// Answers come at once, or `slow()` after their question. On the steady
// clock it waits for them in real time; given a ManualClock, it moves that
// clock on to the next answer or deadline instead, so a browse that would
// take seconds takes none (the browse must read the same clock).
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dnssd/resolver.h"
#include "support/manual_clock.h"
#include "util/ascii_case.h"

namespace testsupport {

class FakeResolver : public dnssd::Resolver {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  FakeResolver() = default;
  explicit FakeResolver(ManualClock& clock) : clock_(&clock) {}

  // Answers `name` (dotted, final dot optional) for `type` with `records`.
  void answer(const std::string& name, uint16_t type, dnssd::Records records) {
    table_[key(name, type)] = std::move(records);
  }
  void fail(const std::string& name, uint16_t type, const std::string& error) {
    failures_.insert_or_assign(key(name, type), util::Error::New(error));
  }
  void silent(const std::string& name, uint16_t type) { silent_.push_back(key(name, type)); }
  // Every name not otherwise given never answers.
  void silentForAll() { allSilent_ = true; }
  // Every answer comes `by` after its question, or not at all when its
  // deadline comes first.
  void slow(std::chrono::steady_clock::duration by) { delay_ = by; }

  // "PTR b._dns-sd._udp.corp.example." for each question, in order.
  const std::vector<std::string>& asked() const { return asked_; }
  // When each of them was asked.
  const std::vector<TimePoint>& askedAt() const { return askedAt_; }

  void ask(const dnssd::Question& q, TimePoint until, dnssd::Answered answered) override {
    const std::string k = key(q.name.text(), q.type);
    asked_.push_back(typeText(q.type) + " " + q.name.text());
    askedAt_.push_back(now());
    pending_.push_back(Pending{k, now() + delay_, until, std::move(answered)});
  }

  void wait() override {
    while (!pending_.empty()) {
      // What is due, in the order asked: an answer, or a deadline. Its
      // handler may ask more.
      const TimePoint at = now();
      auto it = std::find_if(pending_.begin(), pending_.end(),
                             [&](const Pending& p) { return dueAt(p) <= at; });
      if (it != pending_.end()) {
        Pending p = std::move(*it);
        pending_.erase(it);
        if (!isSilent(p.key) && p.answerAt <= p.until) {
          p.answered(result(p.key));
        } else {
          p.answered(util::fail(dnssd::ErrTimedOut()));
        }
        continue;
      }
      // Nothing due yet: on to the first that is.
      auto first =
          std::min_element(pending_.begin(), pending_.end(),
                           [&](const Pending& a, const Pending& b) { return dueAt(a) < dueAt(b); });
      moveTo(dueAt(*first));
    }
  }

  static std::string typeText(uint16_t type) {
    switch (type) {
      case mdns::kTypePTR:
        return "PTR";
      case mdns::kTypeSRV:
        return "SRV";
      case mdns::kTypeTXT:
        return "TXT";
      default:
        return std::to_string(type);
    }
  }

 private:
  struct Pending {
    std::string key;
    TimePoint answerAt;
    TimePoint until;
    dnssd::Answered answered;
  };

  TimePoint now() const { return clock_ ? clock_->now() : std::chrono::steady_clock::now(); }

  void moveTo(TimePoint at) {
    if (!clock_) {
      std::this_thread::sleep_until(at);
    } else if (at > clock_->now()) {
      clock_->advance(at - clock_->now());
    }
  }

  // When the question's answer or its deadline comes, whichever is first.
  TimePoint dueAt(const Pending& p) const {
    return isSilent(p.key) ? p.until : std::min(p.answerAt, p.until);
  }

  static std::string key(std::string name, uint16_t type) {
    if (name.empty() || name.back() != '.') name += '.';
    return typeText(type) + " " + util::toLowerAscii(name);
  }

  bool isSilent(const std::string& k) const {
    if (std::find(silent_.begin(), silent_.end(), k) != silent_.end()) return true;
    return allSilent_ && table_.count(k) == 0 && failures_.count(k) == 0;
  }

  util::Expected<dnssd::Records> result(const std::string& k) const {
    if (auto f = failures_.find(k); f != failures_.end()) return util::fail(f->second);
    if (auto t = table_.find(k); t != table_.end()) return t->second;
    return dnssd::Records{};
  }

  ManualClock* clock_ = nullptr;
  std::chrono::steady_clock::duration delay_{0};
  std::map<std::string, dnssd::Records> table_;
  std::map<std::string, util::Error> failures_;
  std::vector<std::string> silent_;
  bool allSilent_ = false;
  std::vector<std::string> asked_;
  std::vector<TimePoint> askedAt_;
  std::deque<Pending> pending_;
};

// Records for the table.
inline mdns::DnsName dnsName(const std::string& dotted) {
  auto name = mdns::DnsName::fromDotted(dotted);
  return name ? *name : mdns::DnsName{};
}
inline mdns::ResourceRecord ptrRecord(const std::string& owner, const std::string& target) {
  return mdns::ResourceRecord{dnsName(owner), mdns::kTypePTR, mdns::kClassIN, 120,
                              mdns::PtrData{dnsName(target)}};
}
// `target` "." is the root: no service.
inline mdns::ResourceRecord srvRecord(const std::string& owner, uint16_t priority, uint16_t weight,
                                      uint16_t port, const std::string& target) {
  return mdns::ResourceRecord{
      dnsName(owner), mdns::kTypeSRV, mdns::kClassIN, 120,
      mdns::SrvData{priority, weight, port, target == "." ? mdns::DnsName{} : dnsName(target)}};
}
inline mdns::ResourceRecord txtRecord(const std::string& owner, std::vector<std::string> strings) {
  return mdns::ResourceRecord{dnsName(owner), mdns::kTypeTXT, mdns::kClassIN, 120,
                              mdns::TxtData{std::move(strings)}};
}

}  // namespace testsupport

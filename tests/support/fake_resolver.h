// A resolver that answers from a table, for tests of the DNS-SD browse:
// names it was given answer with their records, other names as no such
// name, failing names with their error, and silent names never, so that
// they time out at their deadline. It records every question.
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

namespace testsupport {

class FakeResolver : public dnssd::Resolver {
 public:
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

  // "PTR b._dns-sd._udp.corp.example." for each question, in order.
  const std::vector<std::string>& asked() const { return asked_; }

  void ask(const dnssd::Question& q, std::chrono::steady_clock::time_point until,
           dnssd::Answered answered) override {
    const std::string k = key(q.name.text(), q.type);
    asked_.push_back(typeText(q.type) + " " + q.name.text());
    pending_.push_back(Pending{k, until, std::move(answered)});
  }

  void wait() override {
    while (!pending_.empty()) {
      // Answer what can be answered, in order; its handlers may ask more.
      auto it = std::find_if(pending_.begin(), pending_.end(),
                             [&](const Pending& p) { return !isSilent(p.key); });
      if (it != pending_.end()) {
        Pending p = std::move(*it);
        pending_.erase(it);
        p.answered(result(p.key));
        continue;
      }
      // Only silent ones left: the first deadline.
      auto first =
          std::min_element(pending_.begin(), pending_.end(),
                           [](const Pending& a, const Pending& b) { return a.until < b.until; });
      std::this_thread::sleep_until(first->until);
      Pending p = std::move(*first);
      pending_.erase(first);
      p.answered(util::fail(dnssd::ErrTimedOut()));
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
    std::chrono::steady_clock::time_point until;
    dnssd::Answered answered;
  };

  static std::string key(std::string name, uint16_t type) {
    if (name.empty() || name.back() != '.') name += '.';
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return typeText(type) + " " + name;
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

  std::map<std::string, dnssd::Records> table_;
  std::map<std::string, util::Error> failures_;
  std::vector<std::string> silent_;
  bool allSilent_ = false;
  std::vector<std::string> asked_;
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

// The system's resolver on Windows: DnsQuery_W of dnsapi, which asks the
// adapters' name servers through the system's DNS client (and its cache).
//
// DnsQuery_W blocks its thread for as long as the system's own time-outs
// say, so each question runs on a task of its own and is abandoned at its
// deadline; the task ends when the system gives up, and its answer is
// dropped. At most kMaxWorkers such tasks exist at once, abandoned ones
// included, so a name server that never answers holds a fixed number of
// threads; further questions wait for a worker or for their deadline.
// windns.h needs the types of windows.h first.
// clang-format off
#include <windows.h>
#include <windns.h>
// clang-format on

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "dnssd/resolver.h"
#include "util/tasks.h"
#include "util/utf16.h"
#include "util/winapi.h"

namespace dnssd {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxWorkers = 8;

// Answers leave the workers through here; it outlives an abandoned worker.
struct Inbox {
  std::mutex mu;
  std::condition_variable arrived;
  std::deque<std::pair<uint64_t, util::Expected<Records>>> answers;
  size_t workers = 0;
};

util::Expected<mdns::DnsName> nameFromSystem(const wchar_t* text) {
  if (text == nullptr) return util::fail(util::Error::New("record without a name"));
  const std::u16string units(reinterpret_cast<const char16_t*>(text));
  return mdns::DnsName::fromDotted(util::utf16ToUtf8(units));
}

// One record of the system's list in the codec's form; false for one that
// does not convert.
bool convert(const DNS_RECORDW& r, mdns::ResourceRecord& out) {
  auto owner = nameFromSystem(r.pName);
  if (!owner) return false;
  out.name = std::move(*owner);
  out.type = r.wType;
  out.rrclass = mdns::kClassIN;
  out.ttl = r.dwTtl;
  switch (r.wType) {
    case DNS_TYPE_PTR: {
      auto target = nameFromSystem(r.Data.PTR.pNameHost);
      if (!target) return false;
      out.data = mdns::PtrData{std::move(*target)};
      return true;
    }
    case DNS_TYPE_SRV: {
      mdns::SrvData srv{r.Data.SRV.wPriority, r.Data.SRV.wWeight, r.Data.SRV.wPort, {}};
      // The system gives the root as an empty name.
      if (r.Data.SRV.pNameTarget != nullptr && r.Data.SRV.pNameTarget[0] != L'\0') {
        auto target = nameFromSystem(r.Data.SRV.pNameTarget);
        if (!target) return false;
        srv.target = std::move(*target);
      }
      out.data = std::move(srv);
      return true;
    }
    case DNS_TYPE_TEXT: {
      mdns::TxtData txt;
      for (DWORD i = 0; i < r.Data.TXT.dwStringCount; ++i) {
        const wchar_t* s = r.Data.TXT.pStringArray[i];
        if (s != nullptr)
          txt.strings.push_back(util::utf16ToUtf8(reinterpret_cast<const char16_t*>(s)));
      }
      out.data = std::move(txt);
      return true;
    }
    default:
      return false;
  }
}

util::Expected<Records> queryDnsApi(const std::u16string& name, uint16_t type) {
  PDNS_RECORDW list = nullptr;
  const DNS_STATUS status =
      DnsQuery_W(reinterpret_cast<PCWSTR>(name.c_str()), type,
                 DNS_QUERY_STANDARD | DNS_QUERY_NO_HOSTS_FILE | DNS_QUERY_NO_MULTICAST, nullptr,
                 reinterpret_cast<PDNS_RECORD*>(&list), nullptr);
  if (status == DNS_ERROR_RCODE_NAME_ERROR || status == DNS_INFO_NO_RECORDS) return Records{};
  if (status != ERROR_SUCCESS) {
    return util::fail(
        util::Error::Wrap("DnsQuery_W", util::windowsError(static_cast<uint32_t>(status))));
  }
  Records records;
  for (PDNS_RECORDW r = list; r != nullptr; r = r->pNext) {
    if (r->wType != type || r->Flags.S.Section != DnsSectionAnswer) continue;
    mdns::ResourceRecord record;
    if (convert(*r, record)) records.push_back(std::move(record));
  }
  DnsRecordListFree(reinterpret_cast<PDNS_RECORD>(list), DnsFreeRecordList);
  return records;
}

// The name as the system reads it, rooted; fails for a label with a dot,
// which its dotted form cannot carry.
util::Expected<std::u16string> systemName(const mdns::DnsName& name) {
  std::string text;
  for (const auto& label : name.labels) {
    if (label.find('.') != std::string::npos) {
      return util::fail(util::Error::New("a label with a dot cannot be asked of the system"));
    }
    text += label;
    text += '.';
  }
  return util::utf8ToUtf16(text.empty() ? "." : text);
}

class DnsApiResolver : public Resolver {
 public:
  void ask(const Question& question, Clock::time_point until, Answered answered) override {
    const uint64_t id = nextId_++;
    auto name = systemName(question.name);
    if (!name) {
      ready_.emplace_back(std::move(answered), util::fail(name.error()));
      return;
    }
    open_.emplace(id, Open{std::move(answered), until});
    waiting_.push_back(Waiting{id, std::move(*name), question.type});
  }

  void wait() override {
    for (;;) {
      startWorkers();
      takeAnswers();
      expire(Clock::now());
      if (!ready_.empty()) {
        handOut();  // its handlers may ask again
        continue;
      }
      if (open_.empty()) return;
      std::unique_lock lock(inbox_->mu);
      inbox_->arrived.wait_until(lock, nextDeadline(), [&] { return !inbox_->answers.empty(); });
    }
  }

 private:
  struct Open {
    Answered answered;
    Clock::time_point until;
  };
  struct Waiting {
    uint64_t id;
    std::u16string name;
    uint16_t type;
  };

  void startWorkers() {
    while (!waiting_.empty()) {
      {
        std::lock_guard lock(inbox_->mu);
        if (inbox_->workers >= kMaxWorkers) return;
        ++inbox_->workers;
      }
      Waiting w = std::move(waiting_.front());
      waiting_.pop_front();
      auto started = util::startTask([inbox = inbox_, w] {
        auto result = queryDnsApi(w.name, w.type);
        std::lock_guard lock(inbox->mu);
        inbox->answers.emplace_back(w.id, std::move(result));
        --inbox->workers;
        inbox->arrived.notify_all();
      });
      if (!started) {
        {
          std::lock_guard lock(inbox_->mu);
          --inbox_->workers;
        }
        finish(w.id, util::fail(started.error()));
      }
    }
  }

  void takeAnswers() {
    std::deque<std::pair<uint64_t, util::Expected<Records>>> answers;
    {
      std::lock_guard lock(inbox_->mu);
      answers.swap(inbox_->answers);
    }
    for (auto& [id, result] : answers) finish(id, std::move(result));
  }

  // Moves an open question's result to the handlers' queue; a question that
  // timed out already is gone.
  void finish(uint64_t id, util::Expected<Records> result) {
    auto it = open_.find(id);
    if (it == open_.end()) return;
    ready_.emplace_back(std::move(it->second.answered), std::move(result));
    open_.erase(it);
  }

  void expire(Clock::time_point now) {
    for (auto it = open_.begin(); it != open_.end();) {
      if (it->second.until > now) {
        ++it;
        continue;
      }
      ready_.emplace_back(std::move(it->second.answered), util::fail(ErrTimedOut()));
      std::erase_if(waiting_, [&](const Waiting& w) { return w.id == it->first; });
      it = open_.erase(it);
    }
  }

  void handOut() {
    while (!ready_.empty()) {
      auto [answered, result] = std::move(ready_.front());
      ready_.pop_front();
      answered(std::move(result));
    }
  }

  Clock::time_point nextDeadline() const {
    Clock::time_point next = Clock::time_point::max();
    for (const auto& [id, open] : open_) next = std::min(next, open.until);
    return next;
  }

  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
  uint64_t nextId_ = 0;
  std::map<uint64_t, Open> open_;
  std::deque<Waiting> waiting_;
  std::deque<std::pair<Answered, util::Expected<Records>>> ready_;
};

}  // namespace

util::Expected<std::unique_ptr<Resolver>> makeSystemResolver() {
  return std::unique_ptr<Resolver>(std::make_unique<DnsApiResolver>());
}

}  // namespace dnssd

// The system's resolver on Windows: DnsQuery_W of dnsapi, which asks the
// adapters' name servers through the system's DNS client (and its cache).
//
// DnsQuery_W blocks its thread for as long as the system's own time-outs
// say, so the questions run on workers (blocking_queries.h), at most
// kMaxWorkers at once, under the book that questions.cpp keeps of them on
// the run's clock. This file holds the call and the reading of its records.
// windns.h needs the types of windows.h first.
// clang-format off
#include <windows.h>
#include <windns.h>
// clang-format on

#include <memory>
#include <utility>

#include "dnssd/blocking_queries.h"
#include "dnssd/questions.h"
#include "dnssd/resolver.h"
#include "util/tasks.h"
#include "util/utf16.h"
#include "util/winapi.h"

namespace dnssd {
namespace {

// DnsQuery_W calls at once, abandoned ones included.
constexpr size_t kMaxWorkers = 8;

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

// The call that asks `question`, or why its name cannot be asked.
util::Expected<BlockingQuery> prepareDnsQuery(const Question& question) {
  auto name = systemName(question.name);
  if (!name) return util::fail(name.error());
  return BlockingQuery(
      [text = std::move(*name), type = question.type] { return queryDnsApi(text, type); });
}

}  // namespace

util::Expected<std::unique_ptr<Resolver>> makeSystemResolver(
    std::shared_ptr<const util::Clock> clock) {
  return makeQuestionsResolver(std::move(clock), [](Arrived arrived, const util::Clock& clock) {
    return makeBlockingQueries(prepareDnsQuery, kMaxWorkers, util::startTask, std::move(arrived),
                               clock);
  });
}

}  // namespace dnssd

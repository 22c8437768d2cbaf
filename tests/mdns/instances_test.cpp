// Reading one message into instances, and addresses as text.
#include "mdns/instances.h"

#include <gtest/gtest.h>

#include <tuple>

#include "mdns/dotted_name.h"
#include "netif/ip_address.h"
#include "support/mdns_responder.h"

namespace mdns {
namespace {

using testsupport::kVantrelsService;

// The owner goes through name(), which dereferences the parse result, so it must be valid dotted
// text. Labels that themselves contain a dot need a DnsName built by hand, as in oddLabels.
ResourceRecord record(const std::string& owner, uint32_t ttl, RecordData data) {
  ResourceRecord rr;
  rr.name = name(owner);
  rr.ttl = ttl;
  rr.data = std::move(data);
  return rr;
}
// The target is the instance and the owner is the service asked for. The default ttl of 4500
// differs from the 120 of srv(), so an expected ttl shows which record set it.
ResourceRecord ptr(const std::string& target, uint32_t ttl = 4500,
                   const std::string& owner = kVantrelsService) {
  return record(owner, ttl, PtrData{name(target)});
}
ResourceRecord srv(const std::string& owner, const std::string& target, uint16_t port,
                   uint32_t ttl = 120) {
  return record(owner, ttl, SrvData{0, 0, port, name(target)});
}
// The ttl is fixed at 120. In the first case both address records follow a TXT of 4500 and the
// entry still expects 4500, so address records must leave the ttl alone.
ResourceRecord a(const std::string& owner, std::array<uint8_t, 4> address) {
  return record(owner, 120, AData{address});
}

// Entries are compared by position, so the order in `expected` matters. An empty host with port 0
// means that no SRV counted for the instance.
struct InstanceCase {
  const char* what;
  Message message;
  // Per instance: name, host, port, ttl, IPv4 text or "".
  std::vector<std::tuple<std::string, std::string, uint16_t, uint32_t, std::string>> expected;
};

TEST(InstancesInMessageTest, BuildsInstancesFromOneMessage) {
  const std::string office = std::string("Office.") + kVantrelsService;
  Message full;
  full.answers = {ptr(office)};
  full.additionals = {
      srv(office, "h.local.", 9164), record(office, 4500, TxtData{{"path=/printers"}}),
      a("h.local.", {192, 168, 1, 20}),
      record("h.local.", 120,
             AaaaData{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0f, 0x01}})};
  Message scattered;  // SRV first, PTR last
  // The PTR's ttl of 0 comes after the SRV's 120 and replaces it; the instance is still returned,
  // with ttl 0, not dropped.
  scattered.answers = {srv(office, "h.local.", 9164)};
  scattered.additionals = {a("h.local.", {10, 0, 0, 1}), ptr(office, 0)};
  Message authority;  // a probe's records, or a decoy's: never the owner's word
  authority.answers = {ptr(office)};
  authority.authorities = {srv(office, "decoy.local.", 443), a("h.local.", {6, 6, 6, 6}),
                           ptr(std::string("Decoy.") + kVantrelsService),
                           srv(std::string("Decoy.") + kVantrelsService, "decoy.local.", 443)};
  Message firstAddressWins;
  firstAddressWins.answers = {srv(office, "h.local.", 9164), a("other.local.", {1, 1, 1, 1}),
                              a("h.local.", {10, 0, 0, 1}), a("h.local.", {10, 0, 0, 2})};
  Message letterCase;
  // PTR and SRV must merge into one entry, which keeps the spelling met first, "OFFICE".
  letterCase.answers = {ptr("OFFICE._vantrels._tcp.local."),
                        srv("office._VANTRELS._tcp.local.", "h.local.", 9164),
                        a("H.Local.", {10, 0, 0, 3})};
  Message otherServices;
  // The last PTR points at an instance of the right service, but its owner is a different name, so
  // it must not count either.
  otherServices.answers = {ptr("Hall._ipp._tcp.local.", 4500, "_ipp._tcp.local."),
                           srv("Hall._ipp._tcp.local.", "h.local.", 631),
                           ptr(office, 4500, "_sub._vantrels._tcp.local.")};
  Message ptrAlone;
  ptrAlone.answers = {ptr(office)};
  Message twoInstances;
  twoInstances.answers = {ptr(office), ptr(std::string("Lab.") + kVantrelsService)};
  // The SRVs come in the reverse order of the PTRs: results follow first mention, and each port
  // goes to its owner, 9164 to Office and 9165 to Lab.
  twoInstances.additionals = {srv(std::string("Lab.") + kVantrelsService, "lab.local.", 9165),
                              srv(office, "h.local.", 9164)};
  Message oddLabels;
  oddLabels.answers = {
      record(kVantrelsService, 120, PtrData{DnsName{{"v1.2 Büro", "_vantrels", "_tcp", "local"}}})};

  const std::vector<InstanceCase> cases = {
      {"PTR, SRV, TXT, A and AAAA", full, {{"Office", "h.local.", 9164, 4500, "192.168.1.20"}}},
      {"any order; the last record sets the ttl",
       scattered,
       {{"Office", "h.local.", 9164, 0, "10.0.0.1"}}},
      {"the authority section is not read", authority, {{"Office", "", 0, 4500, ""}}},
      {"the first address of the host wins",
       firstAddressWins,
       {{"Office", "h.local.", 9164, 120, "10.0.0.1"}}},
      {"names match without regard to letter case",
       letterCase,
       {{"OFFICE", "h.local.", 9164, 120, "10.0.0.3"}}},
      {"records of other services are ignored", otherServices, {}},
      {"PTR alone", ptrAlone, {{"Office", "", 0, 4500, ""}}},
      {"two instances",
       twoInstances,
       {{"Office", "h.local.", 9164, 120, ""}, {"Lab", "lab.local.", 9165, 120, ""}}},
      {"dots inside a label stay escaped", oddLabels, {{"v1\\.2 Büro", "", 0, 120, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto found =
        instancesInMessage(c.message, name(kVantrelsService), "_vantrels._tcp", "local");
    // Fatal on a mismatch, because the loop below indexes `expected` by the position in `found`.
    ASSERT_EQ(found.size(), c.expected.size());
    for (size_t i = 0; i < found.size(); ++i) {
      const ServiceEntry& e = found[i].entry;
      const auto& [instance, host, port, ttl, ipv4] = c.expected[i];
      EXPECT_EQ(e.name, instance);
      // Holds for the letter case example too: the service is given as the caller spelled it, not
      // as "_VANTRELS" from the record.
      EXPECT_EQ(e.service, "_vantrels._tcp");
      EXPECT_EQ(e.domain, "local");
      EXPECT_EQ(e.host, host);
      EXPECT_EQ(e.port, port);
      EXPECT_EQ(e.ttl, ttl);
      EXPECT_EQ(e.addrV4 ? netif::IpAddress::v4(*e.addrV4).text() : "", ipv4);
    }
  }
  // The table has no columns for TXT strings or IPv6, so the full message is read again for these.
  const auto fullFound =
      instancesInMessage(full, name(kVantrelsService), "_vantrels._tcp", "local");
  const ServiceEntry& entry = fullFound.at(0).entry;
  EXPECT_EQ(entry.text, std::vector<std::string>{"path=/printers"});
  ASSERT_TRUE(entry.addrV6.has_value());
  // The last two bytes, 0x0f and 0x01, form the group 0f01, written without its leading zero; the
  // zero groups before it shrink to "::".
  EXPECT_EQ(netif::IpAddress::v6(*entry.addrV6).text(), "fe80::f01");
}

}  // namespace
}  // namespace mdns

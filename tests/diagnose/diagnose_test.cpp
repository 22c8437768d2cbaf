// The diagnosis's own logic: the findings it draws from a report, and a
// report written for a person and for a program whatever the network put
// in its texts.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "diagnose/findings.h"
#include "diagnose/render.h"

namespace diagnose {
namespace {

Candidate candidate(const std::string& host, Outcome outcome) {
  Exchange e;
  e.client = "direct";
  e.outcome = outcome;
  e.printers = outcome == Outcome::printers ? 3 : 0;
  Candidate c;
  c.host = host;
  c.foundBy = "the known-server list of k";
  c.exchanges = {e};
  return c;
}

TEST(Findings, WhatACauseLooksLike) {
  const std::string firewall =
      "no mDNS datagram was heard on any link during the run: is UDP port 5353 blocked by a "
      "firewall?";
  const std::string noDomain =
      "the workstation has no DNS search domain: only rooted names, localhost, mDNS and a "
      "known-server list can find a server";
  const std::string dnsFailed =
      "the name server failed every DNS-SD question: check the resolver's servers";
  const std::string allRefused =
      "every server asked refused the connection: is the print service running?";
  const std::string noneAnswered = "no server answered with printers";

  struct Case {
    const char* name;
    Report report;
    MdnsSeen mdns;
    std::vector<std::string> want;
  };
  Report good;
  good.searchDomains = {"corp.example"};
  good.candidates = {candidate("a:9164", Outcome::printers), candidate("b:9164", Outcome::refused)};
  good.dnsQuestions = {{"b._dns-sd._udp.corp.example.", "PTR", "no records", false, 1},
                       {"_vantrels._tcp.corp.example.", "PTR", "2 records", false, 1}};
  Report unpublished = good;
  unpublished.dnsQuestions.pop_back();

  Report refused = good;
  refused.candidates = {candidate("a:9164", Outcome::refused),
                        candidate("b:9164", Outcome::refused)};
  refused.dnsQuestions = {{"b._dns-sd._udp.corp.example.", "PTR", "failed: SERVFAIL", true, 1}};
  const std::string noRecords =
      "the name server has no DNS-SD records under the search domains: the site publishes no "
      "print server there";
  Report bare;
  bare.candidates = {candidate("a:9164", Outcome::httpStatus)};

  const Case cases[] = {
      {"a run that found a server", good, {true, 12}, {}},
      {"a site that publishes nothing", unpublished, {true, 12}, {noRecords}},
      {"nothing heard", good, {true, 0}, {firewall}},
      {"every server refused, the name server failing",
       refused,
       {true, 4},
       {dnsFailed, allRefused, noneAnswered}},
      {"no search domain, no answer", bare, {true, 4}, {noDomain, noneAnswered}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(findings(c.report, c.mdns), c.want);
  }
}

// Texts from the network (an instance name, a server's status line) cannot
// start a line, move the cursor or colour the terminal, and the JSON stays
// JSON whatever their bytes.
TEST(Render, OutsideTextsKeepTheLayout) {
  Report report;
  Candidate hostile = candidate("evil:9164", Outcome::httpStatus);
  hostile.foundBy = "mDNS instance \"x\n\x1b[2Jfake row\" announced by 10.0.0.9";
  hostile.exchanges[0].detail = "404 Not\rFound\xff";
  report.candidates = {hostile, candidate("good:9164", Outcome::printers)};
  report.leftOut = {{"bad\tname\n", "10.0.0.9", "its host is not a host name"}};

  for (const bool colour : {false, true}) {
    const std::string text = renderText(report, TextStyle{colour});
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.find("\x1b[2J"), std::string::npos);
    EXPECT_EQ(text.find("\nfake row"), std::string::npos) << text;
    EXPECT_NE(text.find("\\x0a\\x1b[2Jfake row"), std::string::npos) << text;
    // Colour only when asked.
    EXPECT_EQ(text.find("\x1b[") != std::string::npos, colour);
  }
  const auto parsed = nlohmann::json::parse(renderJson(report));
  EXPECT_EQ(parsed["candidates"][0]["exchanges"][0]["outcome"], "httpStatus");
  EXPECT_EQ(parsed["candidates"][1]["exchanges"][0]["printers"], 3);
  EXPECT_EQ(parsed["mdnsLeftOut"][0]["instance"], "bad\tname\n");
}

// Numbered names that fared alike are one row; one that fared otherwise
// breaks the run, and the JSON keeps every one.
TEST(Render, NumberedNamesThatFaredAlikeAreOneRow) {
  Report report;
  for (int i = 1; i <= 5; ++i) {
    Candidate c = candidate(fmt::format("rpc.zk-printer-discovery-{}.corp.example:9164", i),
                            i == 4 ? Outcome::refused : Outcome::nameNotFound);
    c.foundBy = fmt::format("numbered name {} under corp.example", i);
    c.number = i;
    c.numberedUnder = "corp.example";
    report.candidates.push_back(c);
  }
  const std::string text = renderText(report, TextStyle{});
  EXPECT_NE(text.find("rpc.zk-printer-discovery-{1..3}.corp.example"), std::string::npos) << text;
  EXPECT_NE(text.find("numbered names 1 to 3 under corp.example"), std::string::npos);
  EXPECT_NE(text.find("rpc.zk-printer-discovery-4.corp.example:9164"), std::string::npos);
  EXPECT_NE(text.find("rpc.zk-printer-discovery-5.corp.example:9164"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(renderJson(report))["candidates"].size(), 5u);
}

}  // namespace
}  // namespace diagnose

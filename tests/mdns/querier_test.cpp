// What the browser asks and when, on an invented timeline: the query for the
// service at doubling intervals with its known answers, and the questions
// about names, each asked three times and then given up, within bounds.
#include "mdns/querier.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "mdns/dotted_name.h"

namespace mdns {
namespace {

using namespace std::chrono_literals;

const DnsName kService = name("_vantrels._tcp.local.");

std::vector<KnownAnswer> noKnownAnswers(const DnsName&) { return {}; }

// The questions of a message, as "name type".
std::vector<std::string> questionsOf(const std::vector<uint8_t>& wire) {
  auto message = decodeMessage(wire);
  EXPECT_TRUE(message.has_value());
  std::vector<std::string> out;
  if (!message) return out;
  EXPECT_EQ(message->flags, 0);  // a query, recursion desired off
  for (const auto& q : message->questions) {
    EXPECT_EQ(q.qclass, kClassIN);  // the unicast-response bit clear
    out.push_back(q.name.text() + " " + std::to_string(q.type));
  }
  return out;
}

// Steps `querier` through time from `start` to `end`, as the querier task
// would, and gives the time (ms from start) of every message with its
// questions.
std::vector<std::pair<long, std::vector<std::string>>> run(Querier& querier,
                                                           Clock::time_point start,
                                                           std::chrono::milliseconds length) {
  std::vector<std::pair<long, std::vector<std::string>>> sent;
  for (auto now = start; now <= start + length;) {
    const auto wake = querier.nextWake(now);
    if (wake > now) {
      now = wake;
      continue;
    }
    for (const auto& m : querier.takeDue(now, noKnownAnswers).messages) {
      sent.push_back(
          {static_cast<long>(
               std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count()),
           questionsOf(m)});
    }
  }
  return sent;
}

TEST(ServiceQueriesTest, DoublingIntervalsUpToAnHour) {
  const auto t0 = Clock::now();
  ServiceQueries queries(t0, QuerySchedule{});
  std::vector<long> at;
  for (auto now = t0; now < t0 + 5h; now = queries.next()) {
    ASSERT_TRUE(queries.takeDue(now));
    EXPECT_FALSE(queries.takeDue(now));
    at.push_back(
        static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(now - t0).count()));
  }
  // Doubling up to 2048 s, then an hour apart.
  const std::vector<long> expected = {0,   1,   3,    7,    15,   31,   63,    127,
                                      255, 511, 1023, 2047, 4095, 7695, 11295, 14895};
  EXPECT_EQ(at, expected);
}

TEST(QuerierTest, AsksForTheServiceAtZeroOneThreeSevenFifteenSeconds) {
  const auto t0 = Clock::now();
  Querier querier(QuerySchedule{});
  EXPECT_TRUE(run(querier, t0, 60s).empty()) << "asked before a browse";
  querier.startQueries(kService, t0);
  std::vector<long> at;
  for (const auto& [ms, questions] : run(querier, t0, 30s)) {
    EXPECT_EQ(questions, std::vector<std::string>{"_vantrels._tcp.local. 12"});
    at.push_back(ms);
  }
  EXPECT_EQ(at, (std::vector<long>{0, 1000, 3000, 7000, 15000}));
}

TEST(QuerierTest, TheServiceQueryNamesTheKnownAnswersWithinOneFrame) {
  const auto t0 = Clock::now();
  Querier querier(QuerySchedule{});
  querier.startQueries(kService, t0);
  std::vector<KnownAnswer> known;
  for (int i = 0; i < 200; ++i)
    known.push_back(KnownAnswer{
        kService, name("Instance number " + std::to_string(i) + "._vantrels._tcp.local."), 4000});
  const auto due = querier.takeDue(t0, [&](const DnsName& service) {
    EXPECT_TRUE(service.equals(kService));
    return known;
  });
  ASSERT_TRUE(due.serviceQuery);
  ASSERT_EQ(due.messages.size(), 1u);
  EXPECT_LE(due.messages[0].size(), kMaxQueryBytes);
  auto message = decodeMessage(due.messages[0]);
  ASSERT_TRUE(message.has_value());
  ASSERT_FALSE(message->answers.empty());
  EXPECT_LT(message->answers.size(), known.size());  // as many as fit, the first ones
  EXPECT_TRUE(std::get<PtrData>(message->answers[0].data).target.equals(known[0].target));
}

TEST(QuerierTest, AskedNamesAreAskedThreeTimesThenGivenUp) {
  const auto t0 = Clock::now();
  Querier querier(QuerySchedule{});
  ASSERT_TRUE(querier.instances().add("office", name("Office._vantrels._tcp.local."), "h", t0));
  ASSERT_TRUE(querier.hosts().add("h.local.", name("h.local."), "", t0));
  const auto sent = run(querier, t0, 20s);
  // Instance and host together in one message, at 0, 1 and 3 s; given up at 7 s.
  ASSERT_EQ(sent.size(), 3u);
  const std::vector<std::string> both = {"Office._vantrels._tcp.local. 33",
                                         "Office._vantrels._tcp.local. 16", "h.local. 1",
                                         "h.local. 28"};
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].second, both) << i;
  EXPECT_EQ(sent[0].first, 0);
  EXPECT_EQ(sent[1].first, 1000);
  EXPECT_EQ(sent[2].first, 3000);
  EXPECT_EQ(querier.instances().size(), 0u);
  EXPECT_EQ(querier.hosts().size(), 0u);

  // The giving up is said, so that lookups waiting on the name end.
  const auto t1 = t0 + 20s;
  ASSERT_TRUE(querier.hosts().add("mute.local.", name("mute.local."), "", t1));
  bool gaveUp = false;
  for (auto now = t1; now < t1 + 10s && !gaveUp; now = querier.nextWake(now))
    gaveUp = querier.takeDue(now, noKnownAnswers).gaveUp;
  EXPECT_TRUE(gaveUp);
}

TEST(QuerierTest, NamesAskedAboutAreBoundedInAllAndPerSource) {
  const auto t0 = Clock::now();
  Querier querier(QuerySchedule{});
  size_t added = 0;
  for (int i = 0; i < 100; ++i)
    added += querier.instances().add("a" + std::to_string(i),
                                     name("A" + std::to_string(i) + ".x.local."), "one host", t0);
  EXPECT_EQ(added, kMaxInstancesAskedAboutPerSource);
  for (int i = 0; i < 100; ++i)
    added += querier.instances().add("b" + std::to_string(i),
                                     name("B" + std::to_string(i) + ".x.local."),
                                     "host " + std::to_string(i), t0);
  EXPECT_EQ(added, kMaxInstancesAskedAbout);
  EXPECT_FALSE(querier.instances().add("b1", name("B1.x.local."), "host 1", t0)) << "asked twice";
  for (size_t i = 0; i < kMaxHostsAskedAbout; ++i)
    ASSERT_TRUE(querier.hosts().add("h" + std::to_string(i),
                                    name("h" + std::to_string(i) + ".local."), "", t0));
  EXPECT_FALSE(querier.hosts().add("one more", name("one-more.local."), "", t0));
}

TEST(QuerierTest, ManyNamesGoOutInFewFramesAtMostOnePerSpacing) {
  const auto t0 = Clock::now();
  Querier querier(QuerySchedule{});
  // Names of 60 bytes: about twenty fit a frame.
  for (int i = 0; i < 64; ++i) {
    const std::string label(40, static_cast<char>('a' + i % 26));
    querier.instances().add(std::to_string(i),
                            name(label + std::to_string(i) + "._vantrels._tcp.local."),
                            "host " + std::to_string(i), t0);
  }
  std::map<std::string, int> asked;
  long lastAt = -1000;
  for (auto now = t0; now < t0 + 10s;) {
    const auto wake = querier.nextWake(now);
    if (wake > now) {
      now = wake;
      continue;
    }
    for (const auto& m : querier.takeDue(now, noKnownAnswers).messages) {
      const long at = static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(now - t0).count());
      EXPECT_GE(at - lastAt, 100) << "closer than the spacing";
      lastAt = at;
      EXPECT_LE(m.size(), kMaxQueryBytes);
      for (const auto& q : questionsOf(m)) ++asked[q];
    }
  }
  EXPECT_EQ(asked.size(), 2u * 64);  // SRV and TXT of each
  for (const auto& [q, times] : asked) EXPECT_EQ(times, kMaxQuestionsPerName) << q;
}

}  // namespace
}  // namespace mdns

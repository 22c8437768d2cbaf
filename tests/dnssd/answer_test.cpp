/*
 * Checks how recordsOfType turns the raw bytes of a DNS response into the records of one type, or
 * into an error. Message assembles each response field by field, so a test can also give it odd
 * flags, foreign classes or a cut end. ptrTargets then flattens records and errors alike into
 * strings, and one comparison covers both outcomes.
 */
#include "dnssd/answer.h"

#include <gtest/gtest.h>

namespace dnssd {
namespace {

// A response message built by hand: a header, one question, answer records.
class Message {
 public:
  explicit Message(uint16_t flags = 0x8180) {
    put16(0x1234);
    put16(flags);
    put16(1);  // one question
    countAt_ = bytes_.size();
    put16(0);  // answers, counted as added
    put16(0);
    put16(0);
    name("q.example");
    put16(mdns::kTypePTR);
    put16(mdns::kClassIN);
  }
  Message& record(const std::string& owner, uint16_t type, const std::vector<uint8_t>& data,
                  uint16_t rrclass = mdns::kClassIN) {
    name(owner);
    put16(type);
    put16(rrclass);
    // The time to live is 32 bits, sent as two halves: 0 and 120 make 120 seconds.
    put16(0);
    put16(120);
    put16(static_cast<uint16_t>(data.size()));
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    ++answers_;
    // Patches the answer count in the header, high byte first. countAt_ is an index, 6, and so
    // stays good when the vector reallocates.
    bytes_[countAt_] = static_cast<uint8_t>(answers_ >> 8);
    bytes_[countAt_ + 1] = static_cast<uint8_t>(answers_);
    return *this;
  }
  // The reference points into the message. After a chain on a temporary Message it must be copied
  // within the same statement, as `const auto wire` does; `const auto&` would dangle.
  const std::vector<uint8_t>& bytes() const { return bytes_; }

  // Each label follows its length byte and a zero byte ends the name: "b.example" becomes 1 b 7
  // example 0. A trailing dot changes nothing, and an empty string gives the zero byte alone.
  static std::vector<uint8_t> wireName(const std::string& dotted) {
    std::vector<uint8_t> out;
    size_t start = 0;
    while (start < dotted.size()) {
      size_t dot = dotted.find('.', start);
      if (dot == std::string::npos) dot = dotted.size();
      out.push_back(static_cast<uint8_t>(dot - start));
      out.insert(out.end(), dotted.begin() + start, dotted.begin() + dot);
      start = dot + 1;
    }
    out.push_back(0);
    return out;
  }

 private:
  void put16(uint16_t v) {
    bytes_.push_back(static_cast<uint8_t>(v >> 8));
    bytes_.push_back(static_cast<uint8_t>(v));
  }
  void name(const std::string& dotted) {
    const auto n = wireName(dotted);
    bytes_.insert(bytes_.end(), n.begin(), n.end());
  }
  std::vector<uint8_t> bytes_;
  size_t countAt_ = 0;
  uint16_t answers_ = 0;
};

std::vector<std::string> ptrTargets(const util::Expected<Records>& records) {
  std::vector<std::string> out;
  if (!records) return {"error: " + records.error().text()};
  // std::get throws if a record of another type got through, so this checks the type too.
  for (const auto& r : *records) out.push_back(std::get<mdns::PtrData>(r.data).target.text());
  return out;
}

TEST(RecordsOfType, KeepsTheAskedTypeOfClassInFollowingCnames) {
  const auto alias = Message::wireName("_vantrels._tcp.cname.example");
  const auto wire = Message()
                        .record("_vantrels._tcp.alias.example", 5, alias)  // CNAME
                        .record("_vantrels._tcp.cname.example", mdns::kTypePTR,
                                Message::wireName("x._vantrels._tcp.cname.example"))
                        .record("other.example", mdns::kTypeTXT, {3, 'a', 'b', 'c'})
                        .record("chaos.example", mdns::kTypePTR, Message::wireName("y.example"),
                                3)  // class CH
                        .bytes();
  // The kept record belongs to neither the question's name, q.example, nor the first alias, so the
  // owner name does not decide what is kept.
  EXPECT_EQ(ptrTargets(recordsOfType(wire, mdns::kTypePTR)),
            std::vector<std::string>{"x._vantrels._tcp.cname.example."});
}

TEST(RecordsOfType, ACnameLoopGivesNoRecords) {
  const auto wire = Message()
                        .record("loop1.example", 5, Message::wireName("loop2.example"))
                        .record("loop2.example", 5, Message::wireName("loop1.example"))
                        .bytes();
  EXPECT_EQ(ptrTargets(recordsOfType(wire, mdns::kTypePTR)), std::vector<std::string>{});
}

struct CodeCase {
  uint16_t flags;
  std::string want;  // "" for no records, else the start of the error
};

// The low four bits of the flags are the response code, so 0x8182 carries 2. Code 3 counts as an
// empty answer, not a failure. 0x0100 lacks the top bit, which marks a response.
TEST(RecordsOfType, ResponseCodes) {
  for (const auto& c : std::vector<CodeCase>{
           {0x8183, ""},                                          // NXDOMAIN: no such name
           {0x8182, "error: name server answered with error 2"},  // SERVFAIL
           {0x8185, "error: name server answered with error 5"},  // REFUSED
           {0x0100, "error: bad answer: not a response"},
       }) {
    const auto got = ptrTargets(recordsOfType(Message(c.flags).bytes(), mdns::kTypePTR));
    EXPECT_EQ(got, c.want.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.want})
        << std::hex << c.flags;
  }
}

TEST(RecordsOfType, GarbageFails) {
  auto wire = Message().record("a.example", mdns::kTypePTR, Message::wireName("b.example")).bytes();
  // The record still announces 11 bytes of data, but only 8 are left. The three-byte message below
  // does not even fill the 12-byte header.
  wire.resize(wire.size() - 3);  // cut inside the record
  EXPECT_FALSE(recordsOfType(wire, mdns::kTypePTR));
  EXPECT_FALSE(recordsOfType(std::vector<uint8_t>{1, 2, 3}, mdns::kTypePTR));
}

}  // namespace
}  // namespace dnssd

/*
 * Checks the DNS message decoder, the query encoder and the DnsName helpers against hand-built and
 * captured bytes. Small byte helpers (`hex`, `header`, `label`, `fixedPart`, joined with `+`)
 * assemble valid and broken datagrams for a table of decode cases. For larger inputs,
 * MessageWriter builds compressed messages, and the generator functions on top of it feed a test
 * that bounds how far a message may expand when decoded. The encoder tests compare exact bytes or
 * send the result back through `decodeMessage`. Offsets in these messages count from the start of
 * the datagram, so the first name after the 12-byte header sits at offset 12.
 */
#include "mdns/dns_message.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace mdns {
namespace {

// Takes two digits at a time, so "0c1f" gives 0x0c, 0x1f; an odd last digit would be dropped. The
// captures are split across adjacent string literals at arbitrary places, which is harmless
// because the compiler joins them before this runs.
std::vector<uint8_t> hex(const std::string& text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// The left side is taken by value, so a chain of `+` keeps extending one temporary. A bare braced
// list cannot be an operand of `+`, which is why the cases spell out `std::vector<uint8_t>{...}`.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A header with the given counts.
std::vector<uint8_t> header(uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0) {
  // Twelve bytes: ID 0, flags 0x8400, then four big-endian counts. The counts are not tied to what
  // follows, so a case can claim more records than it holds.
  return {0,
          0,
          0x84,
          0,
          uint8_t(qd >> 8),
          uint8_t(qd),
          uint8_t(an >> 8),
          uint8_t(an),
          uint8_t(ns >> 8),
          uint8_t(ns),
          uint8_t(ar >> 8),
          uint8_t(ar)};
}

// Type A, class IN, TTL 120, then the data length and data.
std::vector<uint8_t> fixedPart(uint16_t type, std::vector<uint8_t> data) {
  // Ten bytes come before the data: type 2, class 2, TTL 4, length 2. The length is taken from
  // `data`, so cases that need a false length write these bytes by hand.
  std::vector<uint8_t> out{uint8_t(type >> 8),        uint8_t(type),       0, 1, 0, 0, 0, 120,
                           uint8_t(data.size() >> 8), uint8_t(data.size())};
  return out + data;
}

// A length byte followed by the text, with no limit enforced: 63 characters give 0x3F, the longest
// valid label, while 64 give 0x40, whose top bits no longer mean a plain length. The decoder cases
// use that on purpose. The caller adds the closing zero byte or a pointer.
std::vector<uint8_t> label(const std::string& text) {
  std::vector<uint8_t> out(text.size() + 1);
  out[0] = static_cast<uint8_t>(text.size());
  for (size_t i = 0; i < text.size(); ++i) out[i + 1] = static_cast<uint8_t>(text[i]);
  return out;
}

// Messages as a responder on a real network sends them, names compressed.
const std::string kAnnouncement =
    "000084000000000100000005095f76616e7472656c73045f746370056c6f63616c00000c00010000119400110e4f66"
    "66"
    "696365205072696e746572c00cc02c002180010000007800110000000023cc087072696e74737276c01bc02c001080"
    "01"
    "00001194001909747874766572733d310e706174683d2f7072696e74657273c04f00018001000000780004c0a80114"
    "c0"
    "4f001c8001000000780010fe800000000000000a0027fffe4e66a1c04f002f8001000000780008c04f00044000000"
    "8";
// One question with class 0x8001, then one PTR answer with TTL 0xfa0 = 4000. Both the owner and
// the end of the target are the pointer c00c, back to the question's name at offset 12.
const std::string kQueryWithKnownAnswer =
    "1a2b00000001000100000000095f76616e7472656c73045f746370056c6f63616c00000c8001c00c000c000100000f"
    "a0"
    "0006034c6162c00c";
// Two PTR answers and three additionals that lean on each other's bytes: the second service name
// ends in c011, the "_tcp.local" inside the first one. The second SRV target is only c05d, a
// pointer into the data of the first SRV record, where "hall-pc" was spelled out.
const std::string kMixedServices =
    "000084000000000200000003045f697070045f746370056c6f63616c00000c00010000119400070448616c6cc00c09"
    "5f"
    "76616e7472656c73c011000c00010000119400070448616c6cc02ec027002180010000007800100000000002770768"
    "61"
    "6c6c2d7063c016c044002180010000007800080000000023ccc05dc05d000180010000007800040a000007";

struct DecodeCase {
  const char* what;
  std::vector<uint8_t> wire;
  const char* error;  // part of the failure text; nullptr when it decodes
  // Runs only after a successful decode; when null, decoding without error is all the case asks
  // for.
  std::function<void(const Message&)> check;
};

// Table test: each case either decodes and passes its own `check`, or fails with a given piece of
// error text.
TEST(DnsMessageTest, DecodesOrRejects) {
  const std::vector<uint8_t> name63 = label(std::string(63, 'x'));
  // Four labels of 63 bytes: 4 * 64 + 1 = 257 bytes on the wire. Three of
  // them and one of 61 make exactly 255.
  const std::vector<uint8_t> name257 = name63 + name63 + name63 + name63 + std::vector<uint8_t>{0};
  const std::vector<uint8_t> name255 =
      name63 + name63 + name63 + label(std::string(61, 'y')) + std::vector<uint8_t>{0};
  // Nine bytes, 2 + 6 + 1, used as a valid owner name where the case is about something after the
  // name.
  const std::vector<uint8_t> hLocal = label("h") + label("local") + std::vector<uint8_t>{0};

  // The accepted messages come first, then the rejected ones. An ASSERT inside a `check` lambda
  // leaves only that lambda, so the size checks protect the indexing after them while later cases
  // still run. Pointer cases depend on exact offsets: {0xC0, 12} directly after the header points
  // to itself, and {0xC0, 14} points just past its own two bytes.
  const std::vector<DecodeCase> cases = {
      {"captured announcement", hex(kAnnouncement), nullptr,
       [](const Message& m) {
         EXPECT_EQ(m.flags, 0x8400);
         ASSERT_EQ(m.answers.size(), 1u);
         ASSERT_EQ(m.additionals.size(), 5u);
         EXPECT_EQ(m.answers[0].name.text(), "_vantrels._tcp.local.");
         EXPECT_EQ(std::get<PtrData>(m.answers[0].data).target.text(),
                   "Office Printer._vantrels._tcp.local.");
         EXPECT_EQ(m.answers[0].ttl, 4500u);
         const auto& srv = std::get<SrvData>(m.additionals[0].data);
         // 0x23cc in the capture, 0x23 * 256 + 0xcc = 8960 + 204.
         EXPECT_EQ(srv.port, 9164);
         EXPECT_EQ(srv.target.text(), "printsrv.local.");
         // The top bit of the class is kept in `rrclass`, so code comparing it with kClassIN has
         // to mask that bit first.
         EXPECT_EQ(m.additionals[0].rrclass, kClassTopBit | kClassIN);
         EXPECT_EQ(std::get<TxtData>(m.additionals[1].data).strings,
                   (std::vector<std::string>{"txtvers=1", "path=/printers"}));
         EXPECT_EQ(std::get<AData>(m.additionals[2].data).address,
                   (std::array<uint8_t, 4>{192, 168, 1, 20}));
         EXPECT_EQ(std::get<AaaaData>(m.additionals[3].data).address[15], 0xa1);
         // NSEC is kept undecoded.
         EXPECT_EQ(m.additionals[4].type, 47);
         EXPECT_EQ(std::get<OtherData>(m.additionals[4].data).bytes.size(), 8u);
       }},
      {"captured query with a known answer", hex(kQueryWithKnownAnswer), nullptr,
       [](const Message& m) {
         EXPECT_EQ(m.id, 0x1a2b);
         ASSERT_EQ(m.questions.size(), 1u);
         EXPECT_EQ(m.questions[0].name.text(), "_vantrels._tcp.local.");
         EXPECT_EQ(m.questions[0].qclass, kClassTopBit | kClassIN);
         EXPECT_EQ(std::get<PtrData>(m.answers.at(0).data).target.text(),
                   "Lab._vantrels._tcp.local.");
       }},
      {"captured response naming two services", hex(kMixedServices), nullptr,
       [](const Message& m) {
         ASSERT_EQ(m.additionals.size(), 3u);
         EXPECT_EQ(std::get<SrvData>(m.additionals[1].data).target.text(), "hall-pc.local.");
         EXPECT_EQ(m.additionals[2].name.text(), "hall-pc.local.");
       }},
      {"bytes after the last record are ignored",
       hex(kAnnouncement) + std::vector<uint8_t>{1, 2, 3}, nullptr, nullptr},
      {"labels hold any bytes",
       header(0, 1) + label(std::string("a.b\\c d\x01\xff", 9)) + hLocal +
           fixedPart(1, {1, 2, 3, 4}),
       nullptr,
       [](const Message& m) {
         EXPECT_EQ(m.answers.at(0).name.labels.at(0), std::string("a.b\\c d\x01\xff", 9));
         // `text()` escapes a dot or backslash inside a label, so it cannot be taken for a
         // separator, and writes byte 1 as \001. The space and the byte 0xFF come out unchanged.
         EXPECT_EQ(m.answers.at(0).name.text(), "a\\.b\\\\c d\\001\xff.h.local.");
       }},
      {"a name of exactly 255 bytes", header(0, 1) + name255 + fixedPart(1, {1, 2, 3, 4}), nullptr,
       nullptr},
      {"unknown type keeps its data", header(0, 1) + hLocal + fixedPart(99, {9, 8, 7}), nullptr,
       [](const Message& m) {
         EXPECT_EQ(std::get<OtherData>(m.answers.at(0).data).bytes,
                   (std::vector<uint8_t>{9, 8, 7}));
       }},
      {"empty TXT data", header(0, 1) + hLocal + fixedPart(16, {}), nullptr,
       [](const Message& m) {
         EXPECT_TRUE(std::get<TxtData>(m.answers.at(0).data).strings.empty());
       }},
      {"the root name", header(0, 1) + std::vector<uint8_t>{0} + fixedPart(1, {1, 2, 3, 4}),
       nullptr, [](const Message& m) { EXPECT_EQ(m.answers.at(0).name.text(), "."); }},

      {"empty datagram", {}, "shorter than its header", nullptr},
      {"header cut short", std::vector<uint8_t>(11, 0), "shorter than its header", nullptr},
      {"question count lies", header(1, 0), "name runs past", nullptr},
      {"answer count lies", header(0, 2) + hLocal + fixedPart(1, {1, 2, 3, 4}), "name runs past",
       nullptr},
      {"question cut short", header(1, 0) + hLocal + std::vector<uint8_t>{0, 12, 0},
       "question cut short", nullptr},
      {"record header cut short", header(0, 1) + hLocal + std::vector<uint8_t>{0, 1, 0, 1, 0},
       "record header cut short", nullptr},
      {"data length past the end",
       header(0, 1) + hLocal + std::vector<uint8_t>{0, 1, 0, 1, 0, 0, 0, 1, 0, 9, 1, 2, 3, 4},
       "record data cut short", nullptr},
      {"pointer to itself",
       header(0, 1) + std::vector<uint8_t>{0xC0, 12} + fixedPart(1, {1, 2, 3, 4}),
       "does not point backwards", nullptr},
      {"pointer forward",
       header(0, 1) + std::vector<uint8_t>{0xC0, 14} + hLocal + fixedPart(1, {1, 2, 3, 4}),
       "does not point backwards", nullptr},
      {"pointer loop through two names",
       // "a" + a pointer to 16, where "b" + a pointer back to 12 waits.
       header(0, 1) + label("a") + std::vector<uint8_t>{0xC0, 16} + label("b") +
           std::vector<uint8_t>{0xC0, 12} + fixedPart(1, {1, 2, 3, 4}),
       "does not point backwards", nullptr},
      {"pointer into its own labels",
       // "x" then a pointer back to the "x" label of the same name.
       header(0, 1) + label("x") + label("y") + std::vector<uint8_t>{0xC0, 14} +
           fixedPart(1, {1, 2, 3, 4}),
       "does not point backwards", nullptr},
      {"pointer cut short", header(0, 1) + std::vector<uint8_t>{0xC0},
       "compression pointer cut short", nullptr},
      {"label of 64 bytes (extended label type)",
       header(0, 1) + label(std::string(64, 'x')) + std::vector<uint8_t>{0} +
           fixedPart(1, {1, 2, 3, 4}),
       "unknown label type", nullptr},
      {"reserved label type",
       header(0, 1) + std::vector<uint8_t>{0x80, 0} + fixedPart(1, {1, 2, 3, 4}),
       "unknown label type", nullptr},
      {"label past the end", header(0, 1) + std::vector<uint8_t>{5, 'a', 'b'}, "label runs past",
       nullptr},
      {"name of 257 bytes", header(0, 1) + name257 + fixedPart(1, {1, 2, 3, 4}), "longer than 255",
       nullptr},
      {"name grown past 255 bytes through pointers",
       // 3 * 64 bytes at offset 12, then a name of 64 more bytes pointing to it.
       header(0, 2) + name63 + name63 + name63 + std::vector<uint8_t>{0} +
           fixedPart(1, {1, 2, 3, 4}) + name63 + std::vector<uint8_t>{0xC0, 12} +
           fixedPart(1, {1, 2, 3, 4}),
       "longer than 255", nullptr},
      {"A data of 5 bytes", header(0, 1) + hLocal + fixedPart(1, {1, 2, 3, 4, 5}), "not 4 bytes",
       nullptr},
      {"AAAA data of 4 bytes", header(0, 1) + hLocal + fixedPart(28, {1, 2, 3, 4}), "not 16 bytes",
       nullptr},
      {"SRV data too short", header(0, 1) + hLocal + fixedPart(33, {0, 0, 0, 0, 0}),
       "SRV record data too short", nullptr},
      {"SRV target past its data",
       header(0, 1) + hLocal +
           fixedPart(33, std::vector<uint8_t>{0, 0, 0, 0, 0x23, 0xcc} + label("h")),
       "name runs past", nullptr},
      {"PTR with bytes after its target",
       header(0, 1) + hLocal + fixedPart(12, hLocal + std::vector<uint8_t>{7}), "does not match",
       nullptr},
      {"TXT string past its data", header(0, 1) + hLocal + fixedPart(16, {4, 'a', 'b'}),
       "TXT string runs past", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto decoded = decodeMessage(c.wire);
    if (c.error) {
      // ASSERT leaves the whole test, so a message that wrongly decodes stops the remaining cases;
      // without it, `error()` would be read from a result that holds a value.
      ASSERT_FALSE(decoded.has_value());
      // Matching the text proves that the intended check fired. Many of these inputs are broken
      // enough to fail for another reason, which a plain failure test would not notice.
      EXPECT_NE(decoded.error().text().find(c.error), std::string::npos) << decoded.error().text();
      continue;
    }
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
    if (c.check) c.check(*decoded);
  }
}

// Here the pointer stands in the record data and leaves it: the owner takes 10 bytes from offset
// 12, the fixed part 10 more, so "Lab" starts at 32 and its pointer at 36 leads back to 12. Names
// in record data must therefore be read against the whole message, not just the data slice.
TEST(DnsMessageTest, PointersInRecordDataMayPointAnywhereEarlier) {
  // The PTR target is "Lab" + a pointer to the owner name at offset 12.
  const auto wire = header(0, 1) + label("_x") + label("local") + std::vector<uint8_t>{0} +
                    fixedPart(12, label("Lab") + std::vector<uint8_t>{0xC0, 12});
  const auto m = decodeMessage(wire);
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(std::get<PtrData>(m->answers.at(0).data).target.text(), "Lab._x.local.");
}

// Any proper prefix has to fail, because the header promises one answer and five additionals and
// the last record's data runs to the final byte. The loop stops before the full length, which does
// decode.
TEST(DnsMessageTest, EveryTruncationOfARealMessageFailsCleanly) {
  const auto full = hex(kAnnouncement);
  for (size_t n = 0; n < full.size(); ++n) {
    const std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<long>(n));
    EXPECT_FALSE(decodeMessage(cut).has_value()) << "cut at " << n;
  }
}

// Writes a message as responders and name servers do: every name suffix
// written before becomes a pointer to it.
class MessageWriter {
 public:
  // Starts with all four counts at zero, then replaces the fixed flags from `header` in bytes 2
  // and 3. `question` and `record` raise the counts as they write.
  explicit MessageWriter(uint16_t flags) : wire_(header(0, 0)) {
    wire_[2] = uint8_t(flags >> 8);
    wire_[3] = uint8_t(flags);
  }

  // Questions have to be written before any record, since the wire format puts them first and
  // nothing here reorders them. `this->` is needed because the parameter hides the method of the
  // same name.
  void question(const std::string& name, uint16_t type) {
    this->name(name);
    put16(type);
    put16(kClassIN);
    count(0);
  }
  // A record of class IN in `section` (1 answers, 2 authorities, 3
  // additionals; in that order); `data` writes its data.
  void record(int section, const std::string& owner, uint16_t type,
              const std::function<void(MessageWriter&)>& data) {
    name(owner);
    put16(type);
    put16(kClassIN);
    // The 32-bit TTL written as two halves, high then low: 120 seconds.
    put16(0);
    put16(120);
    // The data length is unknown until compression has run, so two zero bytes hold its place and
    // are filled in afterwards. It is kept as an index because writing the data may reallocate
    // `wire_`. The subtraction of 2 leaves out the length field itself: a target that is one
    // pointer gives length 2.
    const size_t lengthAt = wire_.size();
    put16(0);
    data(*this);
    const size_t length = wire_.size() - lengthAt - 2;
    wire_[lengthAt] = uint8_t(length >> 8);
    wire_[lengthAt + 1] = uint8_t(length);
    count(section);
  }
  void ptr(int section, const std::string& owner, const std::string& target) {
    // Capturing by reference is fine, since `record` calls the lambda before it returns.
    record(section, owner, kTypePTR, [&](MessageWriter& w) { w.name(target); });
  }
  void srv(int section, const std::string& owner, const std::string& host) {
    record(section, owner, kTypeSRV, [&](MessageWriter& w) {
      // Priority 0, weight 0 and port 0x23cc = 9164; the target name must follow these six bytes.
      w.put({0, 0, 0, 0, 0x23, 0xcc});
      w.name(host);
    });
  }
  void txt(int section, const std::string& owner, const std::vector<std::string>& strings) {
    record(section, owner, kTypeTXT, [&](MessageWriter& w) {
      // A TXT string has the same layout as a label, one length byte and then the text, so `label`
      // serves for both.
      for (const auto& text : strings) w.put(label(text));
    });
  }
  void address(int section, const std::string& owner, uint16_t type) {
    record(section, owner, type,
           [&](MessageWriter& w) { w.put(std::vector<uint8_t>(type == kTypeA ? 4 : 16, 7)); });
  }

  // Works through the suffixes of the name, longest first. If the rest was written before, a
  // pointer to it ends the name; otherwise its offset is noted, one label is written and the next
  // suffix is tried. With "_vantrels._tcp.local" already at 12, "Office Printer
  // 0._vantrels._tcp.local" costs 17 bytes for its first label and 2 for the pointer. Lookup is by
  // exact text, so case matters, and a dot always splits labels.
  void name(const std::string& dotted) {
    std::string rest = dotted;
    while (!rest.empty()) {
      if (auto it = offsets_.find(rest); it != offsets_.end()) {
        put16(uint16_t(0xC000 | it->second));
        return;
      }
      // A pointer has 14 bits for the offset, so only positions below 0x4000 can be its target;
      // later suffixes are written out but not remembered. The offset must be noted before `put`,
      // while the size still equals the label's first byte.
      if (wire_.size() < 0x4000) offsets_.emplace(rest, uint16_t(wire_.size()));
      const size_t dot = rest.find('.');
      put(label(rest.substr(0, dot)));
      rest = dot == std::string::npos ? "" : rest.substr(dot + 1);
    }
    // Reached only when no pointer ended the name, as a pointer already carries the closing zero
    // byte of its target.
    wire_.push_back(0);
  }
  void put(const std::vector<uint8_t>& bytes) {
    wire_.insert(wire_.end(), bytes.begin(), bytes.end());
  }
  void put16(uint16_t v) { put({uint8_t(v >> 8), uint8_t(v)}); }
  size_t size() const { return wire_.size(); }
  const std::vector<uint8_t>& wire() const { return wire_; }

 private:
  // The counts are 16-bit fields from byte 4: section 0 (questions) is at 4, answers at 6,
  // authorities at 8, additionals at 10. Adding to the joined value carries between the bytes, so
  // 0x00FF becomes 0x0100.
  void count(int section) {
    const size_t at = 4 + 2 * size_t(section);
    const uint16_t n = uint16_t((wire_[at] << 8 | wire_[at + 1]) + 1);
    wire_[at] = uint8_t(n >> 8);
    wire_[at + 1] = uint8_t(n);
  }

  std::vector<uint8_t> wire_;
  std::map<std::string, uint16_t> offsets_;
};

// An announcement of `instances` printers, as a responder sends it when it
// starts: for each, its PTR record, then its SRV, TXT, A and AAAA records.
std::vector<uint8_t> announcement(int instances) {
  MessageWriter w(kFlagResponse | 0x0400);
  for (int i = 0; i < instances; ++i) {
    const std::string name = "Office Printer " + std::to_string(i) + "._vantrels._tcp.local";
    const std::string host = "printsrv" + std::to_string(i) + ".local";
    w.ptr(1, "_vantrels._tcp.local", name);
    w.srv(3, name, host);
    w.txt(3, name, {"txtvers=1", "path=/printers", "note=Floor 3", "pdl=application/pdf"});
    w.address(3, host, kTypeA);
    w.address(3, host, kTypeAAAA);
  }
  return w.wire();
}

// A name server's answer of `count` PTR records for the service under
// `domain`, the instances named "I0", "I1" and so on.
std::vector<uint8_t> dnssdAnswer(const std::string& domain, int count) {
  // The question puts the service name at offset 12, within reach of pointers, so records past 16
  // KiB still compress: the owner is 2 bytes and the target one short label plus 2. That keeps
  // 3,100 answers under 65,535 bytes.
  MessageWriter w(kFlagResponse | 0x0400);
  const std::string service = "_vantrels._tcp." + domain;
  w.question(service, kTypePTR);
  for (int i = 0; i < count; ++i) w.ptr(1, service, "I" + std::to_string(i) + "." + service);
  return w.wire();
}

// A query with `count` known answers, as the browser sends it.
std::vector<uint8_t> knownAnswerQuery(int count) {
  const DnsName service = *DnsName::fromDotted("_vantrels._tcp.local");
  std::vector<KnownAnswer> known;
  for (int i = 0; i < count; ++i)
    known.push_back({service,
                     *DnsName::fromDotted("Printer " + std::to_string(i) + "._vantrels._tcp.local"),
                     4500});
  // The limit of 65535 leaves room for all the known answers the tests ask for; `encodeQuery`
  // leaves out those that do not fit, which would lower the record count.
  return encodeQuery(1, {{service, kTypePTR, kClassIN}}, known, 65535)->wire;
}

// A datagram of `bytes` that names one 255-byte name of 127 one-byte labels,
// then holds nothing but questions (`questions`) or PTR records whose name
// and target are pointers to it: each 2-byte pointer stands for 127 labels.
std::vector<uint8_t> pointersToALongName(size_t bytes, bool questions) {
  // 127 labels of 2 bytes and the closing zero make 255, the longest name allowed. No two suffixes
  // have the same length, so the first question spells the name out in full and later uses are a
  // single pointer.
  MessageWriter w(kFlagResponse);
  std::string longName = "a";
  for (int i = 1; i < 127; ++i) longName += ".a";
  w.question(longName, kTypePTR);
  // A question is pointer 2 + type 2 + class 2 = 6 bytes; a PTR record is pointer 2 + fixed part
  // 10 + target pointer 2 = 14. Checking before each write keeps the result within `bytes`. These
  // sizes must change along with what the writer emits.
  const size_t each = questions ? 6 : 14;
  while (w.size() + each <= bytes) {
    if (questions)
      w.question(longName, kTypePTR);
    else
      w.ptr(1, longName, longName);
  }
  return w.wire();
}

// Every message a datagram or a name server's answer can carry decodes into
// a bounded multiple of its size: datagrams of compression pointers, which
// would decode into hundreds of times theirs, fail as a whole, while the
// largest real messages still decode.
TEST(DnsMessageTest, DecodesInProportionToTheMessage) {
  struct Case {
    const char* what;
    std::vector<uint8_t> wire;
    size_t records;  // answers and additionals when it decodes; 0 when it must fail
  };
  // An announcement holds five records per instance, so 8 instances give 40. The real messages
  // guard against a bound set too tight, the pointer messages against one set too loose.
  const std::vector<Case> cases = {
      {"announcement of one instance", announcement(1), 5},
      {"announcement of 8 instances", announcement(8), 40},
      {"query with 40 known answers", knownAnswerQuery(40), 40},
      {"query with 300 known answers", knownAnswerQuery(300), 300},
      {"DNS-SD answer of 3,000 PTR records", dnssdAnswer("corp.example", 3000), 3000},
      {"DNS-SD answer of 64 KiB under a domain of 6 labels",
       dnssdAnswer("printers.floor3.building2.site.corp.example", 3100), 3100},
      {"64 KiB of PTR records pointing to a long name", pointersToALongName(65535, false), 0},
      {"64 KiB of questions pointing to a long name", pointersToALongName(65535, true), 0},
      {"1,500 bytes of PTR records pointing to a long name", pointersToALongName(1500, false), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(c.wire.size()) + " bytes");
    // 65,535 is the most a 16-bit message length can express, so a generator that outgrew it would
    // be testing a message that cannot arrive.
    ASSERT_LE(c.wire.size(), 65535u);
    const auto decoded = decodeMessage(c.wire);
    if (c.records == 0) {
      EXPECT_FALSE(decoded.has_value()) << "decodes";
      // EXPECT does not stop the test, so this guard keeps `error()` from being called on a result
      // that decoded.
      if (!decoded) {
        EXPECT_NE(decoded.error().text().find("times its size"), std::string::npos)
            << decoded.error().text();
      }
    } else if (!decoded) {
      ADD_FAILURE() << "does not decode: " << decoded.error().text();
    } else {
      // The sum covers both shapes: an announcement spreads its records over answers and
      // additionals, while the other messages have answers only.
      EXPECT_EQ(decoded->answers.size() + decoded->additionals.size(), c.records);
    }
  }
}

TEST(DnsMessageTest, EncodesTheBrowseQuery) {
  const auto name = DnsName::fromDotted("_vantrels._tcp.local.");
  ASSERT_TRUE(name.has_value());
  const auto wire = encodeQuery(0xBEEF, *name, kTypePTR, kClassIN, false);
  ASSERT_TRUE(wire.has_value());
  EXPECT_EQ(*wire,
            hex("beef00000001000000000000095f76616e7472656c73045f746370056c6f63616c00000c0001"));

  // The last argument asks for the top bit of the question's class, turning the final two bytes
  // from 00 01 into 80 01.
  const auto qu = encodeQuery(1, *name, kTypePTR, kClassIN, true);
  ASSERT_TRUE(qu.has_value());
  EXPECT_EQ(qu->back(), 0x01);
  EXPECT_EQ((*qu)[qu->size() - 2], 0x80);

  // Building the name straight from labels bypasses the length check in `fromDotted`, so the
  // encoder has to refuse the 64-byte label itself.
  DnsName tooLong{{std::string(64, 'x')}};
  EXPECT_FALSE(encodeQuery(1, tooLong, kTypePTR, kClassIN, false).has_value());
}

// Known answers are optional and dropped when space runs out, while questions are not: if those do
// not fit, the call fails. Each known answer gets its own TTL, 4000 + i, so the loop below can
// tell that the ones kept are the first ones, in order.
TEST(DnsMessageTest, EncodesQuestionsAndTheKnownAnswersThatFit) {
  const DnsName service = *DnsName::fromDotted("_vantrels._tcp.local.");
  const DnsName office = *DnsName::fromDotted("Office._vantrels._tcp.local.");
  std::vector<KnownAnswer> known;
  for (int i = 0; i < 100; ++i)
    known.push_back(
        {service, *DnsName::fromDotted("Printer " + std::to_string(i) + "._vantrels._tcp.local."),
         static_cast<uint32_t>(4000 + i)});
  const std::vector<Question> questions = {{office, kTypeSRV, kClassIN},
                                           {office, kTypeTXT, kClassIN}};

  const auto small = encodeQuery(7, questions, known, 512);
  ASSERT_TRUE(small.has_value()) << small.error().text();
  EXPECT_LE(small->wire.size(), 512u);
  // Without compression "Printer 0" would need 22 + 10 + 32 = 64 bytes, so at most 8 could fit in
  // 512. Getting past 10 is possible only with pointers.
  EXPECT_GT(small->knownAnswers, 10u);  // names compressed against the service's
  EXPECT_LT(small->knownAnswers, 100u);
  const auto decoded = decodeMessage(small->wire);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  EXPECT_EQ(decoded->flags, 0);
  ASSERT_EQ(decoded->questions.size(), 2u);
  EXPECT_TRUE(decoded->questions[1].name.equals(office));
  EXPECT_EQ(decoded->questions[1].type, kTypeTXT);
  ASSERT_EQ(decoded->answers.size(), small->knownAnswers);
  for (size_t i = 0; i < decoded->answers.size(); ++i) {
    const auto& rr = decoded->answers[i];
    EXPECT_TRUE(rr.name.equals(service));
    EXPECT_EQ(rr.ttl, 4000 + i);
    EXPECT_TRUE(std::get<PtrData>(rr.data).target.equals(known[i].target));
  }

  const auto all = encodeQuery(7, questions, known, 9000);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->knownAnswers, 100u);
  EXPECT_EQ(decodeMessage(all->wire)->answers.size(), 100u);
  // The header takes 12 bytes and the first question 29 + 4, which is 45 and already over the
  // limit of 40.
  EXPECT_FALSE(encodeQuery(7, questions, known, 40).has_value()) << "questions that do not fit";
}

TEST(DnsNameTest, FromDottedAndComparison) {
  // The closing dot is optional and an empty string is the root name with no labels. An empty
  // label at the front or in the middle is refused, as is one of 64 bytes.
  EXPECT_EQ(DnsName::fromDotted("a.b.")->labels, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(DnsName::fromDotted("a.b")->labels, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(DnsName::fromDotted("")->labels.empty());
  EXPECT_FALSE(DnsName::fromDotted("a..b").has_value());
  EXPECT_FALSE(DnsName::fromDotted(".a").has_value());
  EXPECT_FALSE(DnsName::fromDotted(std::string(64, 'x') + ".local").has_value());

  const DnsName service{{"_vantrels", "_tcp", "local"}};
  const DnsName instance{{"Office", "_VANTRELS", "_tcp", "Local"}};
  // Suffixes are compared label by label and without regard to ASCII case, so "_VANTRELS" and
  // "Local" still match. The reverse fails further down because a longer name cannot be the end of
  // a shorter one.
  EXPECT_TRUE(instance.endsWith(service));
  EXPECT_FALSE(instance.equals(service));
  EXPECT_TRUE(service.equals(DnsName{{"_Vantrels", "_TCP", "LOCAL"}}));
  EXPECT_FALSE(service.endsWith(instance));
  // Only ASCII letters fold: bytes above 0x7F compare as they are.
  EXPECT_FALSE(DnsName{{"\xc3\x84"}}.equals(DnsName{{"\xc3\xa4"}}));
}

}  // namespace
}  // namespace mdns

#include "mdns/dns_message.h"

#include <algorithm>
#include <cstddef>
#include <map>

namespace mdns {
namespace {

constexpr size_t kMaxLabelLength = 63;
// Wire length of a name: every label with its length byte, plus the root.
constexpr size_t kMaxNameLength = 255;
// Labels of one byte fill a name of 255 bytes with 127 of them.
constexpr size_t kMaxLabels = (kMaxNameLength - 1) / 2;
constexpr size_t kHeaderLength = 12;

util::Unexpected failure(const char* what) { return util::fail(util::Error::New(what)); }

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool labelsEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerAscii(x) == lowerAscii(y);
         });
}

util::Status checkLimits(const DnsName& name) {
  size_t wireLength = 1;
  for (const auto& label : name.labels) {
    if (label.empty()) return failure("empty label in name");
    if (label.size() > kMaxLabelLength) return failure("label longer than 63 bytes");
    wireLength += 1 + label.size();
  }
  if (wireLength > kMaxNameLength) return failure("name longer than 255 bytes");
  return util::ok();
}

// What a message may decode into: kDecodedPerByte bytes for every byte of
// it, plus kDecodedFloor. A compression pointer of two bytes can stand for
// a name of 127 labels, some 4 KB decoded; without a bound a 64 KiB
// datagram of such pointers decoded into 40 MB and cost the reader 130 ms.
// Measured on messages shaped like real ones (the table in
// tests/mdns/dns_message_test.cpp), in the units below: an announcement of
// one or eight instances decodes into 7 to 8 times its size, a query with
// 40 or 300 known answers into 13 times, and the densest, a name server's
// answer of 3,000 PTR records, into 21 times under corp.example and 37
// times under a domain of six labels, each record's two names standing for
// 17 labels in 19 bytes. Datagrams of pointers to one long name of one-byte
// labels would decode into 600 (records) to 700 (questions) times theirs.
// 64 leaves room for deeper domains and shorter labels than those; the
// floor lets a small message name a few long names through pointers.
constexpr size_t kDecodedPerByte = 64;
constexpr size_t kDecodedFloor = 16 * 1024;

// A label or text string costs its bytes and its std::string, which holds
// up to 15 bytes in place; a record or question costs its struct, which
// holds its names' vectors and its fixed fields.
constexpr size_t kStringCost = sizeof(std::string);

util::Unexpected overBudget() {
  return util::fail(util::Error::New("message decodes into more than " +
                                     std::to_string(kDecodedPerByte) + " times its size"));
}

// Reads big-endian fields from the message; every read is checked against
// the end of the message first. Whatever it decodes is charged to the
// message's budget, which fails the message once it is spent. Unless it
// is to `keep` what it reads, it only checks and counts: names come back
// without their labels, and no bytes are copied.
class Reader {
 public:
  Reader(std::span<const uint8_t> wire, bool keep)
      : wire_(wire), keep_(keep), budget_(kDecodedPerByte * wire.size() + kDecodedFloor) {}

  bool keeps() const { return keep_; }

  // Charges `bytes` of decoded data to the message; false once the message
  // decodes into more than its size allows.
  bool spend(size_t bytes) {
    if (bytes > budget_) return false;
    budget_ -= bytes;
    return true;
  }

  size_t pos() const { return pos_; }
  size_t size() const { return wire_.size(); }
  bool has(size_t n) const { return n <= wire_.size() - pos_; }

  uint16_t u16() {
    const uint16_t v = static_cast<uint16_t>(wire_[pos_] << 8 | wire_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  uint32_t u32() {
    const uint32_t hi = u16();
    return hi << 16 | u16();
  }
  uint8_t u8() { return wire_[pos_++]; }
  void skip(size_t n) { pos_ += n; }
  std::span<const uint8_t> bytes(size_t n) {
    auto out = wire_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  // A name starting at the current position whose own bytes (up to the
  // first compression pointer) end before `end`. Pointers must point before
  // the start of the run of labels they end; the runs so start ever earlier
  // and a chain of pointers cannot loop. The labels are found first and
  // copied into a vector of their number: grown one label at a time, the
  // vector of a long name would be copied and freed again and again.
  util::Status name(size_t end, DnsName& out) {
    std::array<size_t, kMaxLabels> labelAt;  // where each label's length byte is
    size_t labels = 0;
    size_t wireLength = 1;
    size_t cursor = pos_;
    size_t runStart = pos_;
    size_t limit = end;
    bool jumped = false;
    for (;;) {
      if (cursor >= limit) return failure("name runs past its data");
      const uint8_t length = wire_[cursor];
      if (length == 0) {
        if (!jumped) pos_ = cursor + 1;
        break;
      }
      if ((length & 0xC0) == 0xC0) {
        if (cursor + 1 >= limit) return failure("compression pointer cut short");
        const size_t target = static_cast<size_t>(length & 0x3F) << 8 | wire_[cursor + 1];
        if (target >= runStart) return failure("compression pointer does not point backwards");
        if (!jumped) pos_ = cursor + 2;
        jumped = true;
        limit = wire_.size();
        runStart = cursor = target;
        continue;
      }
      if (length & 0xC0) return failure("unknown label type");
      if (length >= limit - cursor) return failure("label runs past its data");
      wireLength += 1 + length;
      if (wireLength > kMaxNameLength) return failure("name longer than 255 bytes");
      if (!spend(kStringCost + length)) return overBudget();
      labelAt[labels++] = cursor;
      cursor += 1 + length;
    }
    if (!keep_) return util::ok();
    out.labels.reserve(labels);
    for (size_t i = 0; i < labels; ++i) {
      out.labels.emplace_back(reinterpret_cast<const char*>(&wire_[labelAt[i] + 1]),
                              wire_[labelAt[i]]);
    }
    return util::ok();
  }

 private:
  std::span<const uint8_t> wire_;
  bool keep_;
  size_t pos_ = 0;
  size_t budget_;
};

// Reads a record's data of `length` bytes into `data`.
util::Status readData(Reader& r, uint16_t type, size_t length, RecordData& data) {
  const size_t end = r.pos() + length;
  switch (type) {
    case kTypeA: {
      if (length != 4) return failure("A record data is not 4 bytes");
      auto b = r.bytes(4);
      std::copy(b.begin(), b.end(), data.emplace<AData>().address.begin());
      break;
    }
    case kTypeAAAA: {
      if (length != 16) return failure("AAAA record data is not 16 bytes");
      auto b = r.bytes(16);
      std::copy(b.begin(), b.end(), data.emplace<AaaaData>().address.begin());
      break;
    }
    case kTypePTR: {
      if (auto st = r.name(end, data.emplace<PtrData>().target); !st) return st;
      break;
    }
    case kTypeSRV: {
      if (length < 6) return failure("SRV record data too short");
      auto& srv = data.emplace<SrvData>();
      srv.priority = r.u16();
      srv.weight = r.u16();
      srv.port = r.u16();
      if (auto st = r.name(end, srv.target); !st) return st;
      break;
    }
    case kTypeTXT: {
      auto& txt = data.emplace<TxtData>();
      while (r.pos() < end) {
        const size_t n = r.u8();
        if (n > end - r.pos()) return failure("TXT string runs past its data");
        if (!r.spend(kStringCost + n)) return overBudget();
        auto b = r.bytes(n);
        if (r.keeps()) txt.strings.emplace_back(b.begin(), b.end());
      }
      break;
    }
    default: {
      if (!r.spend(length)) return overBudget();
      auto b = r.bytes(length);
      auto& other = data.emplace<OtherData>();
      if (r.keeps()) other.bytes.assign(b.begin(), b.end());
      return util::ok();
    }
  }
  if (r.pos() != end) return failure("record data length does not match its content");
  return util::ok();
}

// Reads one record into `rr`.
util::Status readRecord(Reader& r, ResourceRecord& rr) {
  if (!r.spend(sizeof(ResourceRecord))) return overBudget();
  if (auto st = r.name(r.size(), rr.name); !st) return st;
  if (!r.has(10)) return failure("record header cut short");
  rr.type = r.u16();
  rr.rrclass = r.u16();
  rr.ttl = r.u32();
  const size_t length = r.u16();
  if (!r.has(length)) return failure("record data cut short");
  return readData(r, rr.type, length, rr.data);
}

// Reads `count` records into `out`, or, when the reader keeps nothing, each
// over the one before.
util::Status readSection(Reader& r, uint16_t count, std::vector<ResourceRecord>& out) {
  ResourceRecord scratch;
  for (uint16_t i = 0; i < count; ++i) {
    if (auto st = readRecord(r, r.keeps() ? out.emplace_back() : scratch); !st) return st;
  }
  return util::ok();
}

// The message in `wire`, kept whole when `keep`, else only checked and
// counted.
util::Expected<Message> readMessage(std::span<const uint8_t> wire, bool keep) {
  Reader r(wire, keep);
  if (!r.has(kHeaderLength)) return failure("message shorter than its header");
  Message msg;
  msg.id = r.u16();
  msg.flags = r.u16();
  const uint16_t questions = r.u16();
  const uint16_t answers = r.u16();
  const uint16_t authorities = r.u16();
  const uint16_t additionals = r.u16();

  Question scratch;
  for (uint16_t i = 0; i < questions; ++i) {
    if (!r.spend(sizeof(Question))) return overBudget();
    Question& q = r.keeps() ? msg.questions.emplace_back() : scratch;
    if (auto st = r.name(r.size(), q.name); !st) return util::fail(st.error());
    if (!r.has(4)) return failure("question cut short");
    q.type = r.u16();
    q.qclass = r.u16();
  }
  if (auto st = readSection(r, answers, msg.answers); !st) return util::fail(st.error());
  if (auto st = readSection(r, authorities, msg.authorities); !st) return util::fail(st.error());
  if (auto st = readSection(r, additionals, msg.additionals); !st) return util::fail(st.error());
  return msg;
}

void putU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void putU32(std::vector<uint8_t>& out, uint32_t v) {
  putU16(out, static_cast<uint16_t>(v >> 16));
  putU16(out, static_cast<uint16_t>(v));
}

// Writes names into a message, each suffix that was written before as a
// pointer to it. Suffixes are told apart by their labels in lower case.
class NameWriter {
 public:
  explicit NameWriter(std::vector<uint8_t>& out) : out_(out) {}

  void write(const DnsName& name) {
    const auto& labels = name.labels;
    for (size_t i = 0; i < labels.size(); ++i) {
      const std::string key = suffixKey(labels, i);
      if (auto it = offsets_.find(key); it != offsets_.end()) {
        putU16(out_, static_cast<uint16_t>(0xC000 | it->second));
        return;
      }
      if (out_.size() < 0x4000) offsets_.emplace(key, static_cast<uint16_t>(out_.size()));
      out_.push_back(static_cast<uint8_t>(labels[i].size()));
      out_.insert(out_.end(), labels[i].begin(), labels[i].end());
    }
    out_.push_back(0);
  }

 private:
  static std::string suffixKey(const std::vector<std::string>& labels, size_t from) {
    std::string key;
    for (size_t k = from; k < labels.size(); ++k) {
      key += static_cast<char>(labels[k].size());
      for (const char c : labels[k]) key += lowerAscii(c);
    }
    return key;
  }

  std::vector<uint8_t>& out_;
  std::map<std::string, uint16_t> offsets_;
};

}  // namespace

std::string DnsName::text() const {
  if (labels.empty()) return ".";
  std::string out;
  for (const auto& label : labels) {
    for (const char c : label) {
      const auto b = static_cast<unsigned char>(c);
      if (c == '.' || c == '\\') {
        out += '\\';
        out += c;
      } else if (b < 0x20 || b == 0x7F) {
        out += '\\';
        out += static_cast<char>('0' + b / 100);
        out += static_cast<char>('0' + b / 10 % 10);
        out += static_cast<char>('0' + b % 10);
      } else {
        out += c;
      }
    }
    out += '.';
  }
  return out;
}

bool DnsName::equals(const DnsName& other) const {
  return labels.size() == other.labels.size() && endsWith(other);
}

bool DnsName::endsWith(const DnsName& suffix) const {
  if (suffix.labels.size() > labels.size()) return false;
  return std::equal(suffix.labels.rbegin(), suffix.labels.rend(), labels.rbegin(), labelsEqual);
}

util::Expected<DnsName> DnsName::fromDotted(std::string_view dotted) {
  DnsName name;
  if (!dotted.empty() && dotted.back() == '.') dotted.remove_suffix(1);
  while (!dotted.empty()) {
    const size_t dot = dotted.find('.');
    name.labels.emplace_back(dotted.substr(0, dot));
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
    if (dotted.empty()) return failure("empty label in name");
  }
  if (auto st = checkLimits(name); !st) return util::fail(st.error());
  return name;
}

util::Expected<Message> decodeMessage(std::span<const uint8_t> wire) {
  // Read twice: first only checked and counted, then kept. A message that
  // breaks a rule or its bound so fails before anything is allocated for
  // it; the first walk allocates nothing and costs a real message less than
  // building what it decodes into.
  if (auto checked = readMessage(wire, false); !checked) return util::fail(checked.error());
  return readMessage(wire, true);
}

util::Expected<std::vector<uint8_t>> encodeQuery(uint16_t id, const DnsName& name, uint16_t type,
                                                 uint16_t qclass, bool unicastResponse) {
  const Question question{
      name, type,
      static_cast<uint16_t>((qclass & ~kClassTopBit) | (unicastResponse ? kClassTopBit : 0))};
  auto encoded = encodeQuery(id, {question}, {}, 65535);
  if (!encoded) return util::fail(encoded.error());
  return std::move(encoded->wire);
}

util::Expected<EncodedQuery> encodeQuery(uint16_t id, const std::vector<Question>& questions,
                                         const std::vector<KnownAnswer>& knownAnswers,
                                         size_t maxBytes) {
  for (const auto& q : questions) {
    if (auto st = checkLimits(q.name); !st) return util::fail(st.error());
  }
  EncodedQuery out;
  std::vector<uint8_t>& wire = out.wire;
  putU16(wire, id);
  putU16(wire, 0);  // a standard query, recursion desired off
  putU16(wire, static_cast<uint16_t>(questions.size()));
  putU16(wire, 0);  // the answer count, written at the end
  putU16(wire, 0);
  putU16(wire, 0);
  NameWriter names(wire);
  for (const auto& q : questions) {
    names.write(q.name);
    putU16(wire, q.type);
    putU16(wire, q.qclass);
  }
  if (wire.size() > maxBytes) return failure("the questions do not fit in the message");

  // Each record is written, then taken back when it went past the limit; a
  // name it added to the writer then points at nothing that is sent, so
  // the first record that does not fit ends the section.
  for (const auto& known : knownAnswers) {
    if (!checkLimits(known.owner) || !checkLimits(known.target)) continue;
    if (out.knownAnswers == 0xFFFF) break;
    const size_t start = wire.size();
    names.write(known.owner);
    putU16(wire, kTypePTR);
    putU16(wire, kClassIN);
    putU32(wire, known.ttl);
    const size_t lengthAt = wire.size();
    putU16(wire, 0);
    names.write(known.target);
    const size_t length = wire.size() - lengthAt - 2;
    wire[lengthAt] = static_cast<uint8_t>(length >> 8);
    wire[lengthAt + 1] = static_cast<uint8_t>(length);
    if (wire.size() > maxBytes) {
      wire.resize(start);
      break;
    }
    ++out.knownAnswers;
  }
  wire[6] = static_cast<uint8_t>(out.knownAnswers >> 8);
  wire[7] = static_cast<uint8_t>(out.knownAnswers);
  return out;
}

}  // namespace mdns

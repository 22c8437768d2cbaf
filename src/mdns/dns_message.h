// DNS messages as multicast DNS uses them: a decoder for whatever arrives on
// the wire and an encoder for the queries the browser sends.
//
// The decoder reads input from anyone on the local network, so it trusts
// nothing: counts are checked against the bytes that are really there,
// compression pointers may only point backwards (which also rules out
// loops), names keep the 63-byte label and 255-byte name limits, and every
// record's data must fill its stated length exactly. A message that breaks
// any rule fails as a whole. Labels may hold any bytes; they are kept raw
// and only escaped when a name is turned into text.
//
// A message also fails when it would decode into more than 64 times its
// size plus 16 KiB, counting each label and TXT string as its bytes plus a
// std::string (32 bytes), each record and question as its struct (72 and
// 32 bytes) and other record data as its bytes. Compression pointers are
// what makes a message decode into more than it is: every 2-byte pointer
// can stand for a name of 127 labels. The names, records and strings of a
// 64 KiB datagram so take at most 4.2 MB, beside the spare room of the
// record vectors as they grow. The message is checked and counted before
// anything is built, so one over the bound costs no allocation, only a
// walk that stops once the count passes it (some 130,000 labels for a
// 64 KiB datagram); one within it costs that walk and then what it decodes
// into. Real messages decode into 7 (announcements) to 37 times (a name
// server's answer of thousands of PTR records under a deep domain) their
// size.
//
// Pure code: no logging, no sockets, no platform calls.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/expected.h"

namespace mdns {

// A domain name as its labels, raw bytes each, the root label left out.
struct DnsName {
  std::vector<std::string> labels;

  // Presentation form with the final dot ("h.local."; "." for the root).
  // Inside a label "." and "\" are escaped with a backslash, control bytes
  // and DEL as \DDD; other bytes are kept as they are.
  std::string text() const;

  // Label-wise comparison, ASCII letters without regard to case.
  bool equals(const DnsName& other) const;
  bool endsWith(const DnsName& suffix) const;

  // The name from dotted text without escapes ("_svc._tcp.local" or
  // "_svc._tcp.local."); fails on an empty label or a broken length limit.
  static util::Expected<DnsName> fromDotted(std::string_view dotted);
};

// Record types the browser reads.
enum RecordType : uint16_t {
  kTypeA = 1,
  kTypePTR = 12,
  kTypeTXT = 16,
  kTypeAAAA = 28,
  kTypeSRV = 33,
};
inline constexpr uint16_t kClassIN = 1;
// The top bit of a question's class asks for a unicast answer; in a
// record's class it marks the record as flushing older cached ones.
inline constexpr uint16_t kClassTopBit = 0x8000;

struct PtrData {
  DnsName target;
};
struct SrvData {
  uint16_t priority = 0;
  uint16_t weight = 0;
  uint16_t port = 0;
  DnsName target;
};
struct TxtData {
  std::vector<std::string> strings;
};
struct AData {
  std::array<uint8_t, 4> address{};
};
struct AaaaData {
  std::array<uint8_t, 16> address{};
};
// The data of any other type, undecoded.
struct OtherData {
  std::vector<uint8_t> bytes;
};
using RecordData = std::variant<OtherData, PtrData, SrvData, TxtData, AData, AaaaData>;

struct Question {
  DnsName name;
  uint16_t type = 0;
  uint16_t qclass = 0;  // with the unicast-response bit
};

struct ResourceRecord {
  DnsName name;
  uint16_t type = 0;
  uint16_t rrclass = 0;  // with the cache-flush bit
  uint32_t ttl = 0;
  RecordData data;
};

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;  // QR, opcode, AA, TC, RD, RA, Z, RCODE as on the wire
  std::vector<Question> questions;
  std::vector<ResourceRecord> answers;
  std::vector<ResourceRecord> authorities;
  std::vector<ResourceRecord> additionals;
};
inline constexpr uint16_t kFlagResponse = 0x8000;
inline constexpr uint16_t kFlagRecursionDesired = 0x0100;

// Decodes one datagram. Bytes after the last record are ignored.
util::Expected<Message> decodeMessage(std::span<const uint8_t> wire);

// A query with one question, recursion desired off and no records;
// `unicastResponse` sets the top bit of the question's class. Fails when
// `name` breaks the label or name length limits.
util::Expected<std::vector<uint8_t>> encodeQuery(uint16_t id, const DnsName& name, uint16_t type,
                                                 uint16_t qclass, bool unicastResponse);

// A PTR record that the asker already holds, named in a query's answer
// section so that responders leave it out of their answers (RFC 6762,
// section 7.1).
struct KnownAnswer {
  DnsName owner;   // the service name
  DnsName target;  // the instance
  uint32_t ttl = 0;
};

struct EncodedQuery {
  std::vector<uint8_t> wire;
  size_t knownAnswers = 0;  // how many of those offered went in
};

// A query with `questions` (their classes as given) and, in the answer
// section, as many of `knownAnswers` as fit, in their order, without taking
// the message beyond `maxBytes`. Names are compressed. Fails when a name
// breaks the length limits or the questions alone do not fit.
util::Expected<EncodedQuery> encodeQuery(uint16_t id, const std::vector<Question>& questions,
                                         const std::vector<KnownAnswer>& knownAnswers,
                                         size_t maxBytes);

}  // namespace mdns

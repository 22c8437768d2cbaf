// The whole response path of the Linux client over a fake connection: the
// input's first bytes choose the body bound and where the stream is split
// into reads; the rest is what the server sent. Responses are read one
// after another for as long as the connection would be kept, so heads, 1xx
// answers, every framing (Content-Length, chunked with extensions and
// trailers, close-delimited) and the bytes left between responses are all
// reached. Besides the sanitizers' checks it asserts the reader's promises:
// a body never exceeds its bound, and a kept connection had nothing unread.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "http/wire.h"

namespace {

// Hands out the response bytes in pieces whose sizes cycle through `pieces`.
class SplitSource : public http::wire::Source {
 public:
  SplitSource(std::string_view bytes, std::vector<size_t> pieces)
      : bytes_(bytes), pieces_(std::move(pieces)) {}
  util::Expected<size_t> read(char* data, size_t size, const http::Deadline&) override {
    const size_t piece = pieces_[turn_++ % pieces_.size()];
    const size_t n = std::min({size, piece, bytes_.size()});
    std::memcpy(data, bytes_.data(), n);
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
  std::vector<size_t> pieces_;
  size_t turn_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  // Byte 0: the body bound; bytes 1-3: read sizes (1 to 256, or 16 KiB).
  const size_t limits[] = {0, 1, 16, 1024, 1u << 20};
  const size_t limit = limits[data[0] % 5];
  std::vector<size_t> pieces;
  for (size_t i = 1; i < 4; ++i) pieces.push_back(data[i] == 0 ? 16384 : data[i]);
  SplitSource source(std::string_view(reinterpret_cast<const char*>(data) + 4, size - 4),
                     std::move(pieces));

  http::wire::Reader reader(source);
  const auto limitTime = std::chrono::milliseconds(60000);
  const http::Deadline deadline{http::Clock::now() + limitTime, limitTime};
  for (int responses = 0; responses < 8; ++responses) {
    auto head = http::wire::readFinalHead(reader, deadline);
    if (std::holds_alternative<http::wire::HeadFailure>(head)) break;
    auto& response = std::get<http::Response>(head);
    if (response.statusCode < 200 || response.statusCode > 999) std::abort();
    auto keep = http::wire::readBody(reader, response, limit, deadline);
    if (!keep) break;
    if (response.body.size() > limit) std::abort();
    if (*keep && (reader.available() != 0 || response.bodyError)) std::abort();
    if (!*keep) break;
  }
  return 0;
}

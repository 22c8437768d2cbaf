// Bounds on how many printer-list requests run at once, in all and for the
// hosts named by any one source (for mDNS, the address of the announcing
// host). Anyone on the link can announce hosts without end, and a
// known-server answer may name a thousand hosts that all hang: each request
// holds up to four threads for up to its 30-s limit.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace discovery {

// `count` places, at most `perSource` of them for one source. A place is
// held by a token; it is free again once the last copy of the token is
// gone, so every task of a request holds a copy (getListFromServer's
// `place`). The places themselves must be held by a shared_ptr, which every
// token keeps alive.
class RequestPlaces : public std::enable_shared_from_this<RequestPlaces> {
 public:
  // `onLeave` runs whenever a place is freed, outside the lock: a taker that
  // asks mayEnter() elsewhere looks again.
  explicit RequestPlaces(size_t count, size_t perSource = SIZE_MAX,
                         std::function<void()> onLeave = {})
      : count_(count), perSource_(perSource), onLeave_(std::move(onLeave)) {}

  // Whether a place for `source` is free now.
  bool mayEnter(const std::string& source);

  // Takes a place for `source` that mayEnter() found free; only one thread
  // enters, so it still is.
  std::shared_ptr<const void> enter(const std::string& source);

  // Waits for a free place for `source` and takes it.
  std::shared_ptr<const void> waitAndEnter(const std::string& source = "");

 private:
  struct Token;
  bool freeFor(const std::string& source) const;
  std::shared_ptr<const void> take(std::shared_ptr<Token> token);
  void leave(const std::string& source);

  const size_t count_;
  const size_t perSource_;
  const std::function<void()> onLeave_;
  std::mutex mu_;
  std::condition_variable freed_;
  size_t running_ = 0;
  std::map<std::string, size_t> bySource_;
};

}  // namespace discovery

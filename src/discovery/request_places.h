// A bound on how many printer-list requests of one source run at once.
// Anyone on the link can announce mDNS hosts without end, and a known-server
// answer may name a thousand hosts that all hang: each request holds up to
// four threads for up to its 30-s limit, so each source waits for a free
// place before it starts the next request.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace discovery {

// `count` places. enter() waits for a free one and gives a token; the place
// is free again once the last copy of the token is gone, so every task of a
// request holds a copy (getListFromServer's `place`).
class RequestPlaces : public std::enable_shared_from_this<RequestPlaces> {
 public:
  explicit RequestPlaces(size_t count) : free_(count) {}

  // Waits for a free place and takes it. The places themselves must be
  // held by a shared_ptr, which every token keeps alive.
  std::shared_ptr<const void> enter();

 private:
  struct Token;
  void leave();

  std::mutex mu_;
  std::condition_variable freed_;
  size_t free_;
};

}  // namespace discovery

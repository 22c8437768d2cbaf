#include "discovery/request_places.h"

namespace discovery {

struct RequestPlaces::Token {
  std::shared_ptr<RequestPlaces> places;
  ~Token() {
    if (places) places->leave();
  }
};

std::shared_ptr<const void> RequestPlaces::enter() {
  // Made before waiting, so that no place is taken without its token.
  auto token = std::make_shared<Token>();
  std::unique_lock lock(mu_);
  freed_.wait(lock, [&] { return free_ > 0; });
  --free_;
  token->places = shared_from_this();
  return token;
}

void RequestPlaces::leave() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  freed_.notify_one();
}

}  // namespace discovery

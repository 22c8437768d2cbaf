#include "printer_request/request_places.h"

namespace discovery {

struct RequestPlaces::Token {
  std::shared_ptr<RequestPlaces> places;
  std::string source;
  ~Token() {
    if (places) places->leave(source);
  }
};

bool RequestPlaces::freeFor(const std::string& source) const {
  const auto it = bySource_.find(source);
  return running_ < count_ && (it == bySource_.end() || it->second < perSource_);
}

bool RequestPlaces::mayEnter(const std::string& source) {
  std::lock_guard lock(mu_);
  return freeFor(source);
}

// Under the lock: counts the token's place and binds the token to it.
std::shared_ptr<const void> RequestPlaces::take(std::shared_ptr<Token> token) {
  ++running_;
  ++bySource_[token->source];
  token->places = shared_from_this();
  return token;
}

std::shared_ptr<const void> RequestPlaces::enter(const std::string& source) {
  // Made before the lock, so that no place is taken without its token.
  auto token = std::make_shared<Token>(Token{nullptr, source});
  std::lock_guard lock(mu_);
  return take(std::move(token));
}

std::shared_ptr<const void> RequestPlaces::waitAndEnter(const std::string& source) {
  auto token = std::make_shared<Token>(Token{nullptr, source});
  std::unique_lock lock(mu_);
  freed_.wait(lock, [&] { return freeFor(source); });
  return take(std::move(token));
}

void RequestPlaces::leave(const std::string& source) {
  {
    std::lock_guard lock(mu_);
    --running_;
    if (--bySource_[source] == 0) bySource_.erase(source);
  }
  freed_.notify_all();
  if (onLeave_) onLeave_();
}

}  // namespace discovery

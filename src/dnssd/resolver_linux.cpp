// The system's resolver on Linux: c-ares, on one channel per browse.
//
// Why c-ares and not glibc's res_nquery: a browse asks a few dozen questions
// and must end at its deadline. res_nquery blocks its thread for as long as
// resolv.conf's timeouts say (5 s, twice, per name server by default) and
// waits on a TCP answer without any limit, so every question would need a
// thread of its own, abandoned at the deadline. c-ares keeps any number of
// questions in flight on one thread, with time-outs in milliseconds on UDP
// and TCP alike, and is driven here by poll() up to each question's deadline;
// what is still open when the browse ends is cancelled with the channel. It
// reads the same /etc/resolv.conf (its name servers, rotate) as glibc.
//
// The channel belongs to the one thread that asks and waits; c-ares needs
// no lock for that.
#include <ares.h>
#include <poll.h>

#include <cerrno>
#include <deque>
#include <map>
#include <mutex>

#include "dnssd/answer.h"
#include "dnssd/resolver.h"

namespace dnssd {
namespace {

using Clock = std::chrono::steady_clock;

// c-ares's first wait for an answer before it asks again (doubling after a
// round over all name servers), and how often it asks: a lost datagram is
// made good within the question's own time, whatever resolv.conf's
// time-out (5 s unless set) would say.
constexpr int kFirstTryMs = 1000;
constexpr int kTries = 3;

util::Status initLibraryOnce() {
  static std::once_flag once;
  static int status = ARES_SUCCESS;
  std::call_once(once, [] { status = ares_library_init(ARES_LIB_INIT_ALL); });
  if (status != ARES_SUCCESS) {
    return util::fail(util::Error::New(std::string("c-ares: ") + ares_strerror(status)));
  }
  return util::ok();
}

// The name as c-ares reads it: labels joined by dots, a dot or a backslash
// inside a label escaped by a backslash, other bytes as they are.
util::Expected<std::string> caresName(const mdns::DnsName& name) {
  std::string text;
  for (const auto& label : name.labels) {
    for (char c : label) {
      if (c == '\0') return util::fail(util::Error::New("a name with a NUL byte cannot be asked"));
      if (c == '.' || c == '\\') text += '\\';
      text += c;
    }
    text += '.';
  }
  return text.empty() ? std::string(".") : text;
}

class CaresResolver : public Resolver {
 public:
  explicit CaresResolver(ares_channel channel) : channel_(channel) {}
  ~CaresResolver() override {
    // Cancels what is still in flight; its callbacks find nothing open.
    destroying_ = true;
    ares_destroy(channel_);
  }

  void ask(const Question& question, Clock::time_point until, Answered answered) override {
    const uint64_t id = nextId_++;
    auto name = caresName(question.name);
    if (!name) {
      ready_.emplace_back(std::move(answered), util::fail(name.error()));
      return;
    }
    open_.emplace(id, Open{std::move(answered), until, question.type});
    auto* ticket = new Ticket{this, id};
    // May call back at once (a name c-ares refuses, no name server).
    ares_query(channel_, name->c_str(), mdns::kClassIN, question.type, &CaresResolver::answered,
               ticket);
  }

  void wait() override {
    for (;;) {
      handOut();
      expire(Clock::now());
      if (!ready_.empty()) continue;
      if (open_.empty()) return;
      poll(nextDeadline());
    }
  }

 private:
  struct Open {
    Answered answered;
    Clock::time_point until;
    uint16_t type;
  };
  struct Ticket {
    CaresResolver* self;
    uint64_t id;
  };

  static void answered(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
    std::unique_ptr<Ticket> ticket(static_cast<Ticket*>(arg));
    CaresResolver& self = *ticket->self;
    if (self.destroying_) return;
    auto it = self.open_.find(ticket->id);
    if (it == self.open_.end()) return;  // timed out already
    Open open = std::move(it->second);
    self.open_.erase(it);
    util::Expected<Records> result = util::fail(util::Error::New("c-ares: no answer"));
    if (abuf != nullptr && alen > 0) {
      result = recordsOfType(std::span<const uint8_t>(abuf, static_cast<size_t>(alen)), open.type);
    } else if (status == ARES_ENODATA || status == ARES_ENOTFOUND) {
      result = Records{};
    } else {
      result = util::fail(util::Error::New(std::string("c-ares: ") + ares_strerror(status)));
    }
    self.ready_.emplace_back(std::move(open.answered), std::move(result));
  }

  // Runs the handlers of what has come; they may ask again.
  void handOut() {
    while (!ready_.empty()) {
      auto [answered, result] = std::move(ready_.front());
      ready_.pop_front();
      answered(std::move(result));
    }
  }

  void expire(Clock::time_point now) {
    for (auto it = open_.begin(); it != open_.end();) {
      if (it->second.until > now) {
        ++it;
        continue;
      }
      ready_.emplace_back(std::move(it->second.answered), util::fail(ErrTimedOut()));
      it = open_.erase(it);
    }
  }

  Clock::time_point nextDeadline() const {
    Clock::time_point next = Clock::time_point::max();
    for (const auto& [id, open] : open_) next = std::min(next, open.until);
    return next;
  }

  // Waits for the channel's sockets until its own next time-out or
  // `deadline`, and lets c-ares read, write and retry.
  void poll(Clock::time_point deadline) {
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel_, sockets, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t count = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events != 0) fds[count++] = pollfd{sockets[i], events, 0};
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    timeval most{static_cast<time_t>(left.count() / 1000),
                 static_cast<suseconds_t>(left.count() % 1000 * 1000)};
    if (left.count() < 0) most = timeval{0, 0};
    timeval next{};
    const timeval* wait = ares_timeout(channel_, &most, &next);
    const int ms = static_cast<int>(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);
    const int ready = ::poll(fds, count, ms);
    if (ready < 0 && errno != EINTR) {
      failAll(util::Error::New("poll failed"));
      return;
    }
    if (ready <= 0) {
      ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // c-ares's time-outs
      return;
    }
    for (nfds_t i = 0; i < count; ++i) {
      const bool readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (fds[i].revents & POLLOUT) != 0;
      ares_process_fd(channel_, readable ? fds[i].fd : ARES_SOCKET_BAD,
                      writable ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }

  void failAll(const util::Error& error) {
    for (auto& [id, open] : open_) ready_.emplace_back(std::move(open.answered), util::fail(error));
    open_.clear();
  }

  ares_channel channel_;
  bool destroying_ = false;
  uint64_t nextId_ = 0;
  std::map<uint64_t, Open> open_;
  std::deque<std::pair<Answered, util::Expected<Records>>> ready_;
};

}  // namespace

util::Expected<std::unique_ptr<Resolver>> makeSystemResolver() {
  if (auto st = initLibraryOnce(); !st) return util::fail(st.error());
  ares_options options{};
  options.timeout = kFirstTryMs;
  options.tries = kTries;
  ares_channel channel = nullptr;
  const int status = ares_init_options(&channel, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
  if (status != ARES_SUCCESS) {
    return util::fail(util::Error::New(std::string("c-ares: ") + ares_strerror(status)));
  }
  return std::unique_ptr<Resolver>(std::make_unique<CaresResolver>(channel));
}

}  // namespace dnssd

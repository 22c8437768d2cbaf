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
// The book of the questions (which are open, until when, what is handed
// out) is questions.cpp's, on the run's clock; here they go to c-ares and
// the wait is on its sockets. The channel belongs to the one thread that
// asks and waits; c-ares needs no lock for that.
#include <ares.h>
#include <poll.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <utility>

#include "dnssd/answer.h"
#include "dnssd/questions.h"
#include "dnssd/resolver.h"

namespace dnssd {
namespace {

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

// c-ares on one channel: questions go out through ares_query, and its
// callbacks, which run inside send and await, hand over the answers.
class CaresQueries final : public SystemQueries {
 public:
  CaresQueries(ares_channel channel, Arrived arrived, const util::Clock& clock)
      : channel_(channel), arrived_(std::move(arrived)), clock_(clock) {}
  ~CaresQueries() override {
    // Cancels what is still in flight; its callbacks hand over nothing.
    destroying_ = true;
    ares_destroy(channel_);
  }

  util::Status send(uint64_t id, const Question& question) override {
    auto name = caresName(question.name);
    if (!name) return util::fail(name.error());
    auto* ticket = new Ticket{this, id, question.type};
    // May call back at once (a name c-ares refuses, no name server).
    ares_query(channel_, name->c_str(), mdns::kClassIN, question.type, &CaresQueries::answered,
               ticket);
    return util::ok();
  }

  // Waits for the channel's sockets until its own next time-out or
  // `deadline`, and lets c-ares read, write and retry.
  util::Status await(util::Clock::time_point deadline) override {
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
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_.now());
    timeval most{static_cast<time_t>(left.count() / 1000),
                 static_cast<suseconds_t>(left.count() % 1000 * 1000)};
    if (left.count() < 0) most = timeval{0, 0};
    timeval next{};
    const timeval* wait = ares_timeout(channel_, &most, &next);
    const int ms = static_cast<int>(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);
    const int ready = ::poll(fds, count, ms);
    if (ready < 0 && errno != EINTR) return util::fail(util::Error::New("poll failed"));
    if (ready <= 0) {
      ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // c-ares's time-outs
      return util::ok();
    }
    for (nfds_t i = 0; i < count; ++i) {
      const bool readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (fds[i].revents & POLLOUT) != 0;
      ares_process_fd(channel_, readable ? fds[i].fd : ARES_SOCKET_BAD,
                      writable ? fds[i].fd : ARES_SOCKET_BAD);
    }
    return util::ok();
  }

 private:
  struct Ticket {
    CaresQueries* self;
    uint64_t id;
    uint16_t type;
  };

  static void answered(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
    std::unique_ptr<Ticket> ticket(static_cast<Ticket*>(arg));
    CaresQueries& self = *ticket->self;
    if (self.destroying_) return;
    util::Expected<Records> result = util::fail(util::Error::New("c-ares: no answer"));
    if (abuf != nullptr && alen > 0) {
      result =
          recordsOfType(std::span<const uint8_t>(abuf, static_cast<size_t>(alen)), ticket->type);
    } else if (status == ARES_ENODATA || status == ARES_ENOTFOUND) {
      result = Records{};
    } else {
      result = util::fail(util::Error::New(std::string("c-ares: ") + ares_strerror(status)));
    }
    self.arrived_(ticket->id, std::move(result));
  }

  ares_channel channel_;
  const Arrived arrived_;
  const util::Clock& clock_;
  bool destroying_ = false;
};

}  // namespace

util::Expected<std::unique_ptr<Resolver>> makeSystemResolver(
    std::shared_ptr<const util::Clock> clock) {
  if (auto st = initLibraryOnce(); !st) return util::fail(st.error());
  ares_options options{};
  options.timeout = kFirstTryMs;
  options.tries = kTries;
  ares_channel channel = nullptr;
  const int status = ares_init_options(&channel, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
  if (status != ARES_SUCCESS) {
    return util::fail(util::Error::New(std::string("c-ares: ") + ares_strerror(status)));
  }
  return makeQuestionsResolver(
      std::move(clock), [channel](Arrived arrived, const util::Clock& clock) {
        return std::make_unique<CaresQueries>(channel, std::move(arrived), clock);
      });
}

}  // namespace dnssd

/*
 * Wraps the environment's client and resolver factories so that whatever they make passes each
 * call on to the original, times it and tells the recorder what came of it. An exchange is reduced
 * to one outcome and a detail by answeredExchange() or failedExchange(); a DNS question is
 * reported from inside its answer callback. The run still receives the original response or
 * records. The wrappers share ownership of the one recorder, so it lives as long as any of them.
 */
#include "diagnose/observed_environment.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "bodies/printer_list_json.h"
#include "bodies/server_list_json.h"
#include "candidates/known_servers.h"
#include "dnssd/resolver.h"
#include "http/failure_kind.h"

namespace diagnose {

namespace {

using Clock = std::chrono::steady_clock;

// Counting in doubles keeps the fractions: one and a half milliseconds gives 1.5, not 1.
double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A client that tells the recorder what each exchange came to.
class ObservingClient final : public http::Client {
 public:
  ObservingClient(discovery::ClientPtr inner, std::string kind, std::shared_ptr<Recorder> recorder)
      : inner_(std::move(inner)), kind_(std::move(kind)), recorder_(std::move(recorder)) {}

  util::Expected<http::Response> send(const http::Request& request) override {
    const auto start = Clock::now();
    auto response = inner_->send(request);
    // Classifying only reads the response, so the caller below gets it whole. A transport error
    // goes to failedExchange(); an HTTP error status is still a response and is sorted out in
    // answeredExchange().
    Exchange exchange = response ? answeredExchange(request, *response, *recorder_)
                                 : failedExchange(response.error());
    exchange.client = kind_;
    exchange.milliseconds = millisecondsSince(start);
    // The host text is the recorder's key, so the direct and the proxied exchange with one server
    // end up in the same candidate.
    recorder_->exchangeEnded(request.host(), std::move(exchange));
    return response;
  }

 private:
  discovery::ClientPtr inner_;
  std::string kind_;
  std::shared_ptr<Recorder> recorder_;
};

// A resolver that tells the recorder each question's answer.
class ObservingResolver final : public dnssd::Resolver {
 public:
  ObservingResolver(std::unique_ptr<dnssd::Resolver> inner, std::shared_ptr<Recorder> recorder)
      : inner_(std::move(inner)), recorder_(std::move(recorder)) {}

  void ask(const dnssd::Question& question, Clock::time_point until,
           dnssd::Answered answered) override {
    const auto start = Clock::now();
    // The callback may run after ask() has returned, so it holds its own copies of the name and
    // type and a share of the recorder instead of references to `question` or to this object.
    inner_->ask(
        question, until,
        [recorder = recorder_, name = question.name.text(), type = question.type, start,
         answered = std::move(answered)](util::Expected<dnssd::Records> records) {
          DnsQuestion seen{name, dnssd::typeName(type), "", false, millisecondsSince(start)};
          std::vector<std::string> targets;
          if (!records) {
            seen.failed = true;
            seen.answer = "failed: " + records.error().text();
          } else {
            seen.answer =
                records->empty() ? "no records" : fmt::format("{} records", records->size());
            // Only SRV records carry a host and port. A target with port 631 is noted as its name
            // followed by ":631", the name:port form in which the recorder keys hosts.
            for (const auto& record : *records) {
              if (const auto* srv = std::get_if<mdns::SrvData>(&record.data))
                targets.push_back(srv->target.text() + ":" + std::to_string(srv->port));
            }
          }
          // The recorder is told first and `records` is moved last, since the lines above still
          // read it.
          recorder->dnsQuestion(std::move(seen), targets, name);
          answered(std::move(records));
        });
  }

  void wait() override { inner_->wait(); }

 private:
  std::unique_ptr<dnssd::Resolver> inner_;
  std::shared_ptr<Recorder> recorder_;
};

}  // namespace

Exchange failedExchange(const util::Error& error) {
  Exchange exchange;
  // There is no default case, so a compiler can warn when a new failure kind has no outcome here.
  switch (http::failureKind(error)) {
    case http::FailureKind::nameNotFound:
      exchange.outcome = Outcome::nameNotFound;
      break;
    case http::FailureKind::refused:
      exchange.outcome = Outcome::refused;
      break;
    case http::FailureKind::timedOut:
      exchange.outcome = Outcome::timedOut;
      break;
    case http::FailureKind::tls:
      exchange.outcome = Outcome::tls;
      break;
    case http::FailureKind::other:
      exchange.outcome = Outcome::failed;
      break;
  }
  exchange.detail = error.text();
  return exchange;
}

// Checks from the outside in: the status, then whether the body was read, then what it holds. A
// 404 whose body also broke off is therefore an httpStatus, not a bodyNotRead. The status code is
// kept in every case.
Exchange answeredExchange(const http::Request& request, const http::Response& response,
                          Recorder& recorder) {
  Exchange exchange;
  exchange.status = response.statusCode;
  if (response.statusCode != 200) {
    exchange.outcome = Outcome::httpStatus;
    exchange.detail = response.status;
    return exchange;
  }
  if (response.bodyError) {
    exchange.outcome = Outcome::bodyNotRead;
    exchange.detail = response.bodyError->text();
    return exchange;
  }
  // The end of the URL alone chooses the decoder, and it is matched literally: a URL with anything
  // after "/servers" is decoded as a printer list.
  if (request.url().ends_with("/servers")) {
    auto list = discovery::decodeServerList(response.body);
    if (!list) {
      // Shared with printer lists that do not decode; the prefix in the detail tells the two
      // apart.
      exchange.outcome = Outcome::notAPrinterList;
      exchange.detail = "not a server list: " + list.error().text();
      return exchange;
    }
    auto hosts = discovery::parseKnownServerUrls(list->Servers);
    // The parsed hosts, not the raw URLs, go to the recorder, because it later looks up each asked
    // host among them.
    recorder.knownServers(hosts);
    exchange.outcome = hosts.empty() ? Outcome::emptyList : Outcome::serverList;
    exchange.detail = fmt::format("a list of {} servers", hosts.size());
    return exchange;
  }
  auto printers = discovery::decodePrinterList(response.body);
  if (!printers) {
    exchange.outcome = Outcome::notAPrinterList;
    exchange.detail = printers.error().text();
  } else if (printers->empty()) {
    exchange.outcome = Outcome::emptyList;
  } else {
    exchange.outcome = Outcome::printers;
    exchange.printers = printers->size();
  }
  return exchange;
}

discovery::Environment observedEnvironment(discovery::Environment base,
                                           std::shared_ptr<Recorder> recorder) {
  discovery::Environment env = std::move(base);
  env.observer = recorder;
  // The capture copies the old factory before the assignment replaces it, so `inner` is the
  // original and the wrapper does not call itself. The same holds for the two factories below.
  env.httpClientWithoutProxy = [inner = env.httpClientWithoutProxy, recorder] {
    return discovery::ClientPtr(std::make_shared<ObservingClient>(inner(), "direct", recorder));
  };
  env.httpClientWithProxy = [inner = env.httpClientWithProxy,
                             recorder]() -> std::pair<discovery::ClientPtr, bool> {
    auto [client, found] = inner();
    // No wrapper is made here: one around a null client would hide the null from the caller and
    // fail at its first send.
    if (!found) {
      recorder->proxyDecision("none: the user has no proxy set, or it could not be read");
      return {nullptr, false};
    }
    recorder->proxyDecision("a proxy is set: every server is also asked through it");
    return {std::make_shared<ObservingClient>(std::move(client), "proxied", recorder), true};
  };
  env.makeResolver = [inner = env.makeResolver,
                      recorder]() -> util::Expected<std::unique_ptr<dnssd::Resolver>> {
    auto made = inner();
    // The error passes through as it is, so the run handles a resolver that could not be made just
    // as it would unobserved.
    if (!made) return made;
    return std::unique_ptr<dnssd::Resolver>(
        std::make_unique<ObservingResolver>(std::move(made).value(), recorder));
  };
  return env;
}

}  // namespace diagnose

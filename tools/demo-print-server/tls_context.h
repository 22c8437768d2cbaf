// The TLS side of the test servers: a server context whose certificate is
// made and self-signed in memory at start, so that no key or certificate
// file is ever needed, and which speaks nothing but HTTP/1.1 in ALPN.
#pragma once

#include <memory>
#include <string>

struct ssl_ctx_st;

namespace demoserver {

// Frees a TLS context (SSL_CTX_free).
struct TlsContextFree {
  void operator()(ssl_ctx_st* context) const;
};
// A TLS server context, freed with its owner.
using TlsContext = std::unique_ptr<ssl_ctx_st, TlsContextFree>;

// A server context holding a certificate for `name` (its CN and DNS name),
// self-signed on the spot; null, with the reason in `error`, on failure. It
// selects "http/1.1" in ALPN and nothing else, and appends the protocols a
// client offered to the std::vector<std::string> that is the connection's
// app data (SSL_set_app_data), when it has one.
TlsContext makeSelfSignedContext(const std::string& name, std::string& error);

}  // namespace demoserver

/*
 * Builds the server-side TLS context in memory: a new P-256 key, a certificate signed with that
 * key, and an ALPN callback. makeSelfSignedContext runs the steps in order and returns null at the
 * first one that fails, with lastTlsError's text in `error`. selectAlpn runs later, during each
 * handshake, and passes the client's protocol list on through the connection's app data.
 */
#include "demo-print-server/tls_context.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace demoserver {

void TlsContextFree::operator()(ssl_ctx_st* context) const { SSL_CTX_free(context); }

namespace {

// Takes the free function as a template argument, so the deleter has no state and the smart
// pointers stay as small as a raw one.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

std::string lastTlsError(const char* what) {
  // This takes the oldest entry of the thread's error queue. The rest is cleared below so that a
  // later call doesn't report an error left over from this one.
  const unsigned long code = ERR_get_error();
  char text[256] = "unknown";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return std::string(what) + ": " + text;
}

// Offers nothing but HTTP/1.1 and records what the client offered.
int selectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outLen, const unsigned char* in,
               unsigned int inLen, void*) {
  auto* offered = static_cast<std::vector<std::string>*>(SSL_get_app_data(ssl));
  bool http11 = false;
  // Each entry is a length byte and then the name. For "h2" and "http/1.1" the list is 12 bytes: i
  // goes from 0 to 3 and then to 12. An entry that would run past the end stops the walk.
  for (unsigned int i = 0; i < inLen;) {
    const unsigned int len = in[i];
    if (i + 1 + len > inLen) break;
    std::string proto(reinterpret_cast<const char*>(in + i + 1), len);
    if (proto == "http/1.1") {
      *out = in + i + 1;
      *outLen = static_cast<unsigned char>(len);
      http11 = true;
    }
    if (offered) offered->push_back(std::move(proto));
    i += 1 + len;
  }
  // NOACK lets the handshake go on without a chosen protocol, so a client that offers only h2
  // still connects.
  return http11 ? SSL_TLSEXT_ERR_OK : SSL_TLSEXT_ERR_NOACK;
}

// A certificate for `name` under `key`, valid from an hour ago for a year,
// signed by itself; null, with the reason in `error`, on failure.
CertPtr makeCertificate(const std::string& name, EVP_PKEY* key, std::string& error) {
  CertPtr cert(X509_new());
  // The comma operator sets `error` first and then returns null.
  if (!cert) return error = lastTlsError("certificate"), nullptr;
  // Versions count from zero, so 2 means X.509 v3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  uint32_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  // The mask clears the top bit, so the serial number is never negative.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(serial & 0x7fffffff));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  // Issuer and subject are the same name, as the certificate signs itself.
  X509_set_issuer_name(cert.get(), subject);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  const std::string san = "DNS:" + name;
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str())) {
    // X509_add_ext stores a copy, so the original is freed here.
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers all the fields set above.
  if (X509_sign(cert.get(), key, EVP_sha256()) == 0)
    return error = lastTlsError("signing the certificate"), nullptr;
  return cert;
}

}  // namespace

TlsContext makeSelfSignedContext(const std::string& name, std::string& error) {
  // As the program's client does: no clean-up at exit, which would race the
  // threads of a test process that are still ending.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return error = lastTlsError("key generation"), nullptr;
  const CertPtr cert = makeCertificate(name, key.get(), error);
  if (!cert) return nullptr;
  TlsContext context(SSL_CTX_new(TLS_server_method()));
  if (!context) return error = lastTlsError("TLS context"), nullptr;
  // The context takes its own references, so `key` and `cert` may be released on return.
  if (SSL_CTX_use_certificate(context.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1)
    return error = lastTlsError("installing the certificate"), nullptr;
  SSL_CTX_set_mode(context.get(), SSL_MODE_AUTO_RETRY);
  SSL_CTX_set_alpn_select_cb(context.get(), selectAlpn, nullptr);
  return context;
}

}  // namespace demoserver

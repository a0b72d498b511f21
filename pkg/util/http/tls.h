// TLS client settings: which roots are trusted and which certificate, if any,
// the client presents. Server chain and host name are always verified.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/util/status.h"

namespace vornik::util::http {

enum class Trust {
  kSystem,          // the system trust store (see SystemTrustLocations)
  kCaFile,          // exactly the certificates of ca_file; none when it holds none
  kCaFileOrSystem,  // kCaFile when ca_file exists and can be read, else kSystem
};

struct TlsOptions {
  Trust trust = Trust::kSystem;
  std::string ca_file;
  // Mutual TLS: PEM certificate chain (leaf first) and its private key.
  std::string cert_file;
  std::string key_file;
};

// SSL_CERT_FILE / SSL_CERT_DIR when either is set; otherwise the first bundle
// that exists among the well-known distribution locations. Never OpenSSL's
// compiled-in directory, so a static build behaves the same on every distribution.
struct TrustLocations {
  std::string file;
  std::string dir;
};
TrustLocations SystemTrustLocations();

// An immutable client TLS context, shared by every connection of a client.
class TlsContext {
 public:
  // Fails with the OpenSSL error text when the certificate or key cannot be
  // loaded or the key does not match the certificate, and with the read error
  // when a kCaFile file cannot be read.
  static Result<std::shared_ptr<const TlsContext>> Create(const TlsOptions& options);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // The underlying SSL_CTX*, owned by this object; for the transport only.
  void* native_handle() const { return ctx_; }

 private:
  explicit TlsContext(void* ctx) : ctx_(ctx) {}
  void* ctx_;
};

// The text of the most recent OpenSSL error of this thread (and clears the
// queue); fallback when there is none.
std::string TakeOpenSslError(const std::string& fallback);

}  // namespace vornik::util::http

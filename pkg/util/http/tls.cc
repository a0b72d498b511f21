/*
 * Builds the client SSL_CTX behind TlsContext. It requires TLS 1.2 or newer with peer
 * verification, fills the trust store from a CA file or the system locations, and optionally
 * installs a client chain and key. Files are read by ReadWhole with O_CLOEXEC and handed to
 * OpenSSL as memory buffers rather than through its file loaders. The error queue is cleared after
 * steps whose failures are expected, such as the end-of-data error that ends a PEM scan.
 */
#include "pkg/util/http/tls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vornik::util::http {
namespace {

// SystemTrustLocations checks these in order and uses the first readable one.
constexpr const char* kBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Alpine
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL, Rocky, CentOS
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL 7+
    "/etc/ssl/cert.pem",                                  // Alpine, BSD-style
};

struct CtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxDeleter>;

// Reads the whole file; the fd is close-on-exec like every fd of ours.
Result<std::string> ReadWhole(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open " + path, errno);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // Interrupted reads are retried; errno is saved before close can change it.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return ErrnoError("read " + path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// Adds every decodable CERTIFICATE block of pem; other blocks are skipped.
void AddPemCertificates(X509_STORE* store, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Returns non-1 both at the end of the buffer and on a malformed block, so nothing after a
    // broken block is read.
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0) {
      const unsigned char* p = data;
      if (X509* cert = d2i_X509(nullptr, &p, len)) {
        X509_STORE_add_cert(store, cert);  // a duplicate is not an error worth reporting
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  // Clears the end-of-data error left by the last PEM_read_bio so a later TakeOpenSslError does
  // not report it.
  ERR_clear_error();
}

// A missing store leaves no roots: verification then fails, as it should.
void LoadSystemTrust(SSL_CTX* ctx) {
  TrustLocations where = SystemTrustLocations();
  if (!where.file.empty()) {
    // A file that cannot be read is ignored silently, leaving only the directory, if one is set.
    if (auto pem = ReadWhole(where.file)) AddPemCertificates(SSL_CTX_get_cert_store(ctx), *pem);
  }
  if (!where.dir.empty()) {
    // Hashed directory, looked up lazily during verification.
    SSL_CTX_load_verify_locations(ctx, nullptr, where.dir.c_str());
  }
  ERR_clear_error();
}

// Loads the PEM certificate chain (leaf first) and the private key from
// buffers read by us, so no file is opened without close-on-exec.
Status UseCertificateAndKey(SSL_CTX* ctx, const std::string& cert_file,
                            const std::string& key_file) {
  VORNIK_ASSIGN_OR_RETURN(std::string cert_pem, ReadWhole(cert_file));
  VORNIK_ASSIGN_OR_RETURN(std::string key_pem, ReadWhole(key_file));
  BIO* bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  if (leaf == nullptr || SSL_CTX_use_certificate(ctx, leaf) != 1) {
    X509_free(leaf);
    BIO_free(bio);
    return MakeError(TakeOpenSslError("no certificate found in " + cert_file));
  }
  X509_free(leaf);
  SSL_CTX_clear_chain_certs(ctx);
  // Blocks after the first become the chain sent with the leaf; the loop stops at the first block
  // that is not a certificate.
  while (X509* extra = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    SSL_CTX_add0_chain_cert(ctx, extra);  // takes ownership
  }
  BIO_free(bio);
  ERR_clear_error();
  bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return MakeError(TakeOpenSslError("no private key found in " + key_file));
  int used = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  // The key must match the leaf's public key; a failed use and a mismatch both give the same
  // message.
  if (used != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return MakeError(TakeOpenSslError("private key does not match public key"));
  }
  return Ok();
}

}  // namespace

std::string TakeOpenSslError(const std::string& fallback) {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

TrustLocations SystemTrustLocations() {
  TrustLocations out;
  // Empty variables count as unset, and when either is set the bundle list is not searched at all.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0')
    out.file = file;
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') out.dir = dir;
  if (!out.file.empty() || !out.dir.empty()) return out;
  for (const char* bundle : kBundles) {
    if (access(bundle, R_OK) == 0) {
      out.file = bundle;
      break;
    }
  }
  return out;
}

Result<std::shared_ptr<const TlsContext>> TlsContext::Create(const TlsOptions& options) {
  ERR_clear_error();
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return MakeError(TakeOpenSslError("cannot create TLS context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_AUTO_RETRY);

  // kSystem ignores ca_file; kCaFile fails when the file cannot be read; kCaFileOrSystem uses the
  // file when it was read and otherwise falls back, so a missing ca_file ends in LoadSystemTrust.
  bool use_file = options.trust == Trust::kCaFile;
  std::string pem;
  if (options.trust != Trust::kSystem) {
    auto content = ReadWhole(options.ca_file);
    if (content) {
      pem = std::move(*content);
      use_file = true;
    } else if (options.trust == Trust::kCaFile) {
      return std::unexpected(content.error());
    }
  }
  if (use_file) {
    // An empty file, or one with no certificate, leaves the store empty, so every server then
    // fails verification.
    AddPemCertificates(SSL_CTX_get_cert_store(ctx.get()), pem);
  } else {
    LoadSystemTrust(ctx.get());
  }

  // Either path alone triggers loading, and the empty one then fails to open.
  if (!options.cert_file.empty() || !options.key_file.empty()) {
    VORNIK_TRY(UseCertificateAndKey(ctx.get(), options.cert_file, options.key_file));
  }
  // release hands the SSL_CTX to TlsContext, whose destructor frees it.
  return std::shared_ptr<const TlsContext>(new TlsContext(ctx.release()));
}

TlsContext::~TlsContext() { SSL_CTX_free(static_cast<SSL_CTX*>(ctx_)); }

}  // namespace vornik::util::http

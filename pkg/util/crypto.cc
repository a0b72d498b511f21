/*
 * Wraps OpenSSL and the C library's crypt_rn to hash passwords with SHA-512-crypt, encrypt with
 * AES-256-CBC, sign with HMAC-SHA-256, and produce Base64, MD5 digests and random bytes.
 * AES256Encrypt derives its key with padding and pads its input with pkcs5Padding before handing
 * both to OpenSSL, and HmacSha256 passes its MAC through Base64Encode. A failed OpenSSL call goes
 * through Check to CryptoFailure, which aborts the process. GetFileMD5 is the only function that
 * returns an error, taken from open or read.
 */
#include "pkg/util/crypto.h"

#include <crypt.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "pkg/util/fd.h"

namespace vornik::util {
namespace {

// A 6-bit value indexes this directly, so 0 selects '.' and 63 selects 'z'.
constexpr std::string_view kCryptAlphabet =
    "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// Selects SHA-512-crypt with 4096 rounds; the 16 salt characters are appended after it.
constexpr std::string_view kSaltPrefix = "$6$rounds=4096$";
// Must stay a multiple of 3, because the encoding loop reads three bytes per step: 12 bytes give 4
// steps of 4 characters.
constexpr std::size_t kSaltRandomBytes = 12;  // 16 characters of 6 bits
constexpr std::size_t kAesKeyLen = 32;
constexpr std::size_t kAesBlock = 16;

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// These deleters let unique_ptr free the OpenSSL contexts on every return path.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The operations here cannot fail for valid arguments; a failure of OpenSSL
// itself (allocation) leaves no sensible result to return.
[[noreturn]] void CryptoFailure() { std::abort(); }

// OpenSSL's EVP calls return 1 on success; any other value aborts.
void Check(int ok) {
  if (ok != 1) CryptoFailure();
}

// Two digits per byte, high nibble first, so the byte 0xab becomes "ab".
std::string HexLower(const unsigned char* data, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(n * 2, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 0xf];
  }
  return out;
}

MdCtx NewMd5() {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) CryptoFailure();
  Check(EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr));
  return ctx;
}

// EVP_MAX_MD_SIZE fits any digest; MD5 fills 16 bytes of it, which become 32 hex digits.
std::string FinishMd5(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  Check(EVP_DigestFinal_ex(ctx, digest, &len));
  return HexLower(digest, len);
}

}  // namespace

std::string Mkpasswd(std::string_view src) {
  const std::string random = RandomBytes(kSaltRandomBytes);
  std::string setting(kSaltPrefix);
  // For example, the bytes 0x01 0x00 0x00 give v = 1, which is emitted as '/', '.', '.', '.'.
  for (std::size_t i = 0; i < random.size(); i += 3) {
    // 24 bits, first byte lowest; emitted six bits at a time, lowest first.
    std::uint32_t v = static_cast<unsigned char>(random[i]) |
                      static_cast<unsigned char>(random[i + 1]) << 8 |
                      static_cast<std::uint32_t>(static_cast<unsigned char>(random[i + 2])) << 16;
    for (int k = 0; k < 4; ++k) {
      setting.push_back(kCryptAlphabet[v & 0x3f]);
      v >>= 6;
    }
  }
  // crypt_rn wants a NUL-terminated phrase; a password with an embedded NUL
  // is hashed up to it, as the C library would.
  std::string phrase(src);
  auto data = std::make_unique<crypt_data>();  // large; keep it off the stack
  // crypt_rn takes the buffer size explicitly and returns a pointer into data, so the result is
  // copied before data is wiped.
  const char* hashed = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  // A null result, or one starting with '*', means hashing failed, and the process aborts.
  if (hashed == nullptr || hashed[0] == '*') CryptoFailure();
  std::string out(hashed);
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  OPENSSL_cleanse(phrase.data(), phrase.size());
  return out;
}

// For example, ("ab", "xyz", 7) appends "xyz" twice to get "abxyzxyz", then cuts it to "abxyzxy".
// A length of zero always gives an empty string.
std::string padding(std::string_view content, std::string_view pad, std::size_t length) {
  if (content.size() >= length) return std::string(content.substr(0, length));
  // With an empty pad the loop below could never reach length.
  if (pad.empty()) pad = "0";
  std::string out(content);
  // The last append can overshoot length by up to pad.size() - 1 bytes before the resize trims it.
  out.reserve(length + pad.size());
  while (out.size() < length) out.append(pad);
  out.resize(length);
  return out;
}

std::string pkcs5Padding(std::string_view ciphertext, std::size_t blockSize) {
  // n ranges from 1 to blockSize, so input that is already a whole number of blocks gains a full
  // block: 16 bytes with block size 16 gain 16 bytes of 0x10. blockSize must be nonzero.
  const std::size_t n = blockSize - ciphertext.size() % blockSize;
  std::string out(ciphertext);
  out.append(n, static_cast<char>(n));
  return out;
}

std::string AES256Encrypt(std::string_view secretKey, std::string_view content) {
  std::string key = padding(secretKey, "0", kAesKeyLen);
  const std::string plain = pkcs5Padding(content, kAesBlock);
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) CryptoFailure();
  // The key buffer also supplies the IV, and AES-256-CBC reads only its first 16 bytes.
  Check(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, Bytes(key), Bytes(key)));
  // The content is padded above, so the cipher must not add its own block.
  Check(EVP_CIPHER_CTX_set_padding(ctx.get(), 0));
  // plain is a whole number of blocks and padding is off, so Update writes plain.size() bytes and
  // Final writes none.
  std::string out(plain.size(), '\0');
  int len = 0;
  Check(EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                          Bytes(plain), static_cast<int>(plain.size())));
  int tail = 0;
  Check(EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &tail));
  out.resize(static_cast<std::size_t>(len + tail));
  OPENSSL_cleanse(key.data(), key.size());
  return out;
}

std::string HmacSha256(std::string_view secret, std::string_view message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC() takes a non-null key pointer even for an empty key.
  static const unsigned char kEmpty = 0;
  const void* key = secret.empty() ? static_cast<const void*>(&kEmpty) : secret.data();
  if (HMAC(EVP_sha256(), key, static_cast<int>(secret.size()), Bytes(message), message.size(), mac,
           &len) == nullptr) {
    CryptoFailure();
  }
  // A SHA-256 MAC is 32 bytes, which always encode to 44 Base64 characters.
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

std::string Base64Encode(std::string_view data) {
  // EVP_EncodeBlock writes 4 characters per started 3-byte group plus a terminating NUL. For 1
  // input byte the buffer is 5 bytes and n is 4, so the resize drops the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  // EVP_EncodeBlock takes an int length; bodies beyond 1.5 GiB are not ours.
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), Bytes(data),
                                static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  // A zero count gives an empty string without calling RAND_bytes.
  if (n > 0) Check(RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)));
  return out;
}

std::string Md5Hex(std::string_view data) {
  MdCtx ctx = NewMd5();
  Check(EVP_DigestUpdate(ctx.get(), data.data(), data.size()));
  return FinishMd5(ctx.get());
}

Result<std::string> GetFileMD5(const std::string& filePath) {
  // UniqueFd closes the descriptor on every return; O_CLOEXEC keeps it out of child processes.
  const UniqueFd fd(::open(filePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return ErrnoError("open " + filePath, errno);
  MdCtx ctx = NewMd5();
  std::array<char, 64 * 1024> buf;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      return ErrnoError("read " + filePath, errno);
    }
    // End of file; an empty file gives the digest of the empty string.
    if (n == 0) break;
    Check(EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n)));
  }
  return FinishMd5(ctx.get());
}

}  // namespace vornik::util

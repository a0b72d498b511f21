// Password hashing, payload encryption and signatures. Byte strings are held
// in std::string.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/util/status.h"

namespace vornik::util {

// SHA-512-crypt of src with a fresh 16-character salt and 4096 rounds:
// "$6$rounds=4096$<salt>$<86 chars>", 118 characters.
std::string Mkpasswd(std::string_view src);

// AES-256-CBC of content with PKCS#7 padding; key = padding(secretKey, "0", 32),
// IV = the key's first 16 bytes. Returns raw ciphertext.
std::string AES256Encrypt(std::string_view secretKey, std::string_view content);

// Base64 (standard alphabet, padded) of HMAC-SHA-256 keyed with secret over message.
std::string HmacSha256(std::string_view secret, std::string_view message);

// content cut to length, or extended with repetitions of padding ("0" when empty).
std::string padding(std::string_view content, std::string_view padding, std::size_t length);

// ciphertext followed by n bytes of value n, n = blockSize - len % blockSize.
std::string pkcs5Padding(std::string_view ciphertext, std::size_t blockSize);

std::string Base64Encode(std::string_view data);

// n bytes from the system's cryptographically secure source.
std::string RandomBytes(std::size_t n);

// MD5 of data as 32 lower-case hexadecimal digits.
std::string Md5Hex(std::string_view data);

// MD5 of a file's whole content, read in chunks; the error of open or read.
Result<std::string> GetFileMD5(const std::string& filePath);

}  // namespace vornik::util

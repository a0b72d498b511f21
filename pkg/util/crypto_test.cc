/*
 * Checks the crypto helpers against answers from outside tools: ciphertexts and MACs from the
 * OpenSSL command line, digests and hashes from Python, and Base64 vectors from RFC 4648. The
 * padding tests cover the two helpers that AES256Encrypt builds on. The Mkpasswd tests confirm
 * that the system crypt_r reproduces each hash from its own salt. GetFileMD5 is run on an empty
 * file, a file larger than one read chunk, a missing path and a directory, which pins its error
 * messages.
 */
#include "pkg/util/crypto.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <string>

#include "pkg/util/testing/testing.h"

namespace vornik::util {
namespace {

// Turns each pair of hex digits into one byte; a trailing odd digit is dropped.
std::string FromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The 40-byte key tests truncation to 32 bytes, and the 5-byte key tests filling with '0'.
constexpr std::string_view kKey40 = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
constexpr std::string_view kKey5 = "abcde";
constexpr std::string_view kBody32 = R"({"uuid":"1234567890abcdefghijk"})";
constexpr std::string_view kBody31 = R"({"uuid":"1234567890abcdefghij"})";

TEST(Aes256EncryptTest, KnownAnswers) {
  // Ciphertexts from the OpenSSL command line, with the key and IV the secret
  // key derives to (first 32 bytes / first 16 bytes, "0"-filled):
  //   printf '%s' "$BODY" | openssl enc -aes-256-cbc -K <hex key> -iv <hex iv> | xxd -p
  struct Case {
    std::string_view name, key, body, cipher_hex;
  };
  const Case cases[] = {
      {"40-byte key uses its first 32 bytes, 32-byte body gains a block", kKey40, kBody32,
       "6616cea5b363b275dcd40090374cc5d0bb4ce975ad4b5498f56dfe683ef3a3cb"
       "0ccecbcaf5cab054e9765f126351a807"},
      {"31-byte body fills one block", kKey40, kBody31,
       "6616cea5b363b275dcd40090374cc5d0494501882f8617a45d07f0082f5945f9"},
      // key "abcde" + 27 "0", IV "abcde" + 11 "0"
      {"5-byte key is zero-filled", kKey5, kBody32,
       "800b2235f75b685fdaad9c138916f129c4a33072bb9b7cc19dfb774f29948018"
       "c3b81699fcfa6b888c827ceba8f01c4b"},
      {"empty body is one padding block", kKey5, "", "c4758e93c48fd4e48a26f09bd6c15fcf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AES256Encrypt(c.key, c.body), FromHex(c.cipher_hex));
  }
  // These sizes follow pkcs5Padding: 32 bytes gain a full block to reach 48, and 31 bytes gain one
  // byte to reach 32.
  EXPECT_EQ(AES256Encrypt(kKey40, kBody32).size(), 48u);
  EXPECT_EQ(AES256Encrypt(kKey40, kBody31).size(), 32u);
  // Both keys pad to "abcde" followed by 27 '0' characters, so they must encrypt alike.
  EXPECT_EQ(AES256Encrypt(kKey5, kBody32), AES256Encrypt("abcde000", kBody32));
}

TEST(HmacSha256Test, KnownAnswers) {
  // printf '%s' "$BODY" | openssl dgst -sha256 -hmac "$KEY" -binary | base64
  // (the empty-key case from python3: base64.b64encode(hmac.new(b'', b'',
  // hashlib.sha256).digest()))
  struct Case {
    std::string_view key, message, want;
  };
  const Case cases[] = {
      {kKey40, kBody32, "fdlkcOz6Afgwfw8OQubN703bxFY+ZQDxX9BAjrgCpjQ="},
      {kKey5, kBody31, "QFlsWac8UT5mYvzjjM59UznhpRZnXNN9xeavT2NGoAs="},
      {"", "", "thNnmggU2ex3L5XXeMNfxf8Wl8STcVZTxscSFEKSxa0="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string got = HmacSha256(c.key, c.message);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.size(), 44u);
  }
  // The whole 40-byte key signs, not the 32 bytes the cipher uses.
  EXPECT_NE(HmacSha256(kKey40, kBody32), HmacSha256(kKey40.substr(0, 32), kBody32));
}

TEST(PaddingTest, Table) {
  struct Case {
    std::string_view content, pad;
    std::size_t length;
    std::string_view want;
  };
  // The case with an empty pad checks the fallback to "0", and the zero-length cases check that
  // length overrides content.
  const Case cases[] = {
      {"abcdef", "0", 4, "abcd"}, {"abc", "0", 3, "abc"},      {"ab", "0", 5, "ab000"},
      {"ab", "", 5, "ab000"},     {"ab", "xyz", 7, "abxyzxy"}, {"", "0", 0, ""},
      {"abc", "0", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.content) + "|" + std::string(c.pad));
    EXPECT_EQ(padding(c.content, c.pad, c.length), c.want);
  }
}

TEST(Pkcs5PaddingTest, AddsOneToBlockSizeBytes) {
  // Empty input gains a full block of 0x10, and 15 bytes gain a single 0x01.
  EXPECT_EQ(pkcs5Padding("", 16), std::string(16, '\x10'));
  EXPECT_EQ(pkcs5Padding(std::string(15, 'a'), 16), std::string(15, 'a') + "\x01");
  EXPECT_EQ(pkcs5Padding(std::string(16, 'a'), 16), std::string(16, 'a') + std::string(16, '\x10'));
  EXPECT_EQ(pkcs5Padding("abc", 4), "abc\x01");
}

TEST(Base64EncodeTest, Rfc4648Vectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Base64Encode(in), want);
  // python3: base64.b64encode(bytes([0, 255, 254]))
  EXPECT_EQ(Base64Encode(std::string("\0\xff\xfe", 3)), "AP/+");
}

TEST(MkpasswdTest, FormatAndReproducibleBySystemCrypt) {
  const std::string_view crypt_alphabet =
      "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  for (std::string_view password : {"secret", "", "pässwörd with spaces"}) {
    SCOPED_TRACE(password);
    const std::string got = Mkpasswd(password);
    // 15 prefix characters, 16 salt characters, a '$' at index 31 and 86 hash characters add up to
    // 118.
    ASSERT_EQ(got.size(), 118u);
    EXPECT_EQ(got.substr(0, 15), "$6$rounds=4096$");
    EXPECT_EQ(got[31], '$');
    for (std::size_t i = 15; i < got.size(); ++i) {
      if (i == 31) continue;
      EXPECT_NE(crypt_alphabet.find(got[i]), std::string_view::npos) << "at " << i;
    }
    crypt_data data{};
    // Given the whole hash as its setting, crypt_r reuses the prefix and salt, so a match shows
    // the output is a well-formed SHA-512-crypt hash.
    const char* again = crypt_r(std::string(password).c_str(), got.c_str(), &data);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(got, again);
  }
  // Fresh random salts make two hashes of the same password differ.
  EXPECT_NE(Mkpasswd("secret"), Mkpasswd("secret"));
}

TEST(MkpasswdTest, SystemCryptKnownAnswer) {
  // Pins the scheme our salt selects. From python3:
  //   crypt.crypt('secret', '$6$rounds=4096$abcdefghijklmnop')
  const std::string want =
      "$6$rounds=4096$abcdefghijklmnop$Y5w.aIfCyWxN2/bDVl/ctDk18Dg3tkES2zE3PRfoU8R."
      "Jq2DdmB7gKlDr9omwMcngLjczNObWSh7fyF29IjTe1";
  crypt_data data{};
  // Pins the system crypt's output for this salt format, independent of Mkpasswd's random salt.
  EXPECT_STREQ(crypt_r("secret", "$6$rounds=4096$abcdefghijklmnop", &data), want.c_str());
}

TEST(Md5Test, StringsAndFiles) {
  // python3: hashlib.md5(b'...').hexdigest()
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("The quick brown fox jumps over the lazy dog"),
            "9e107d9d372bb6826bd81d3542a419d6");

  testing::TempDir dir;
  auto empty = GetFileMD5(dir.WriteFile("empty", ""));
  ASSERT_OK(empty);
  EXPECT_EQ(*empty, "d41d8cd98f00b204e9800998ecf8427e");

  // Larger than one read chunk, so the chunks must chain.
  const std::string big(200 * 1024 + 7, 'x');
  auto big_sum = GetFileMD5(dir.WriteFile("big", big));
  ASSERT_OK(big_sum);
  EXPECT_EQ(*big_sum, Md5Hex(big));

  auto missing = GetFileMD5(dir.Join("missing"));
  ASSERT_FALSE(missing.has_value());
  // The error carries the failing call and the path, followed by the system's text for errno.
  EXPECT_EQ(missing.error().message(),
            "open " + dir.Join("missing") + ": no such file or directory");
  auto directory = GetFileMD5(dir.path());
  ASSERT_FALSE(directory.has_value());
  // Opening a directory read-only succeeds and the first read fails, so the error names read
  // rather than open.
  EXPECT_EQ(directory.error().message(), "read " + dir.path() + ": is a directory");
}

}  // namespace
}  // namespace vornik::util

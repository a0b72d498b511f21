/*
 * Checks Sign against fixed signatures and cipher bytes for a fixed time and body, and checks that
 * the headers carry the access key and the timestamp but never the secret key.
 */
#include "pkg/util/http/sign.h"

#include <gtest/gtest.h>

namespace vornik::util::http {
namespace {

// Lowercase hex, two digits per byte, so the raw cipher bytes can be compared as readable text.
std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

// Vectors from Python's hmac and the cryptography package.
TEST(Sign, MatchesIndependentVectors) {
  struct Case {
    const char* secret;
    const char* signature;
    const char* body_hex;
  } cases[] = {
      {"short", "7hhxVtenq5lpWwC091VWsWExECbUl+SM/sl/RfnvDcw=", "14b9d791f548993ac83765f2606d66cb"},
      {"0123456789abcdef0123456789abcdefXYZ45678",
       "AtrGpk1TPaNxMWuYHLiHBfj3Q1RQz3GbrposdxmTLv8=", "6f5026b264369988e63488ba83a73f59"},
  };
  // 999 ms past a whole second checks that the timestamp truncates instead of rounding.
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
             std::chrono::milliseconds(999);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secret);
    SignedRequest got = Sign(c.secret, R"({"uuid":"abc"})", now);
    EXPECT_EQ(got.timestamp, "1700000000");
    EXPECT_EQ(got.signature, c.signature);
    EXPECT_EQ(Hex(got.body), c.body_hex);
  }
}

TEST(Sign, HeadersCarryTimestampNotSecret) {
  SignedRequest got =
      Sign("secret-key", "{}", std::chrono::system_clock::time_point(std::chrono::seconds(42)));
  auto headers = got.Headers("access");
  EXPECT_EQ(headers.at(kHeaderAccessKey), "access");
  EXPECT_EQ(headers.at(kHeaderContent), "42");
  EXPECT_EQ(headers.at(kHeaderSignature), got.signature);
  EXPECT_EQ(headers.at(kHeaderContentType), "application/json");
  // No header value may contain the text of the secret key.
  for (const auto& [name, value] : headers) EXPECT_EQ(value.find("secret-key"), std::string::npos);
}

}  // namespace
}  // namespace vornik::util::http

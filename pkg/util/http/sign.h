// The signed request that registration and poll send: a timestamp, its
// HMAC-SHA-256 under the secret key, and the JSON body encrypted under it.
// The secret key itself is never sent.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

namespace vornik::util::http {

inline constexpr char kHeaderContentType[] = "Content-Type";
inline constexpr char kHeaderAccessKey[] = "X-BMS-Assist-AccessKey";
inline constexpr char kHeaderContent[] = "X-BMS-Assist-Content";
inline constexpr char kHeaderSignature[] = "X-BMS-Assist-Signature";
inline constexpr char kHeaderUserId[] = "X-BMS-Assist-UserId";
inline constexpr char kHeaderTenantId[] = "X-BMS-Assist-TenantId";
inline constexpr char kContentTypeJson[] = "application/json";

struct SignedRequest {
  std::string timestamp;  // whole seconds since the epoch, decimal
  std::string signature;  // Base64 HMAC-SHA-256(secretKey, timestamp)
  std::string body;       // AES256Encrypt(secretKey, json): raw cipher bytes

  // Content-Type, access key, content (the timestamp) and signature headers.
  std::map<std::string, std::string> Headers(std::string_view accessKey) const;
};

SignedRequest Sign(std::string_view secretKey, std::string_view json,
                   std::chrono::system_clock::time_point now);

}  // namespace vornik::util::http

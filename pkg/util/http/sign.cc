/*
 * Builds the signed request from the clock, the secret key and the JSON, and turns it into the
 * header set that carries the timestamp and signature.
 */
#include "pkg/util/http/sign.h"

#include "pkg/util/crypto.h"

namespace vornik::util::http {

std::map<std::string, std::string> SignedRequest::Headers(std::string_view accessKey) const {
  return {
      {kHeaderContentType, kContentTypeJson},
      {kHeaderAccessKey, std::string(accessKey)},
      {kHeaderContent, timestamp},
      {kHeaderSignature, signature},
  };
}

SignedRequest Sign(std::string_view secretKey, std::string_view json,
                   std::chrono::system_clock::time_point now) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  SignedRequest out;
  // duration_cast truncates, so 1700000000 s plus 999 ms gives "1700000000"; times before the
  // epoch become "0".
  out.timestamp = std::to_string(seconds < 0 ? 0 : seconds);
  out.signature = HmacSha256(secretKey, out.timestamp);
  out.body = AES256Encrypt(secretKey, json);
  return out;
}

}  // namespace vornik::util::http

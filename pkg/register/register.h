// One-shot registration of this host with the assist server over mutual TLS.
// Every failure ends the process through a fatal log record (exit status 1).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/util/http/client.h"
#include "pkg/util/status.h"

namespace vornik::reg {

// The identity the server assigns to this host.
struct registerMsg {
  std::string ID;          // "id": the assist id
  std::string InstanceID;  // "instanceId"
};

struct registerResponse {
  std::int64_t Code = 0;  // "code": 0 is success
  registerMsg Data;       // "data"
  std::string Message;    // "message"
};

// Decodes an answer body; members are matched without regard to case and
// unknown members are ignored.
util::Result<registerResponse> DecodeRegisterResponse(std::string_view body);

class Register {
 public:
  // Ends the process with "args error" unless address, uuid, access key and
  // secret key are all present.
  Register& Init();
  // Sends the signed registration, writes the identity back into the
  // configuration file and logs "register ok". Returns only on success.
  void Run();

 private:
  friend Register NewRegister(std::string, std::string, std::string, std::string, std::string,
                              std::string, std::string, std::string, std::string);
  Register() = default;

  std::string address;
  std::string uuid;
  std::string accessKey;
  std::string secretKey;  // signs and encrypts; never sent or logged
  std::string userID;
  std::string tenantID;
  // Trust = the CA file only, our certificate presented, 5-second deadline.
  std::optional<util::http::Client> client;
};

// Reads the CA, certificate and key files, ending the process with the error's
// text when one cannot be used, and builds the registration.
Register NewRegister(std::string address, std::string uuid, std::string accessKey,
                     std::string secretKey, std::string caCertFile, std::string certFile,
                     std::string keyFile, std::string userID, std::string tenantID);

}  // namespace vornik::reg

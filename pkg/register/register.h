// One-shot registration of this host with the assist server over mutual TLS.
// Every failure ends the process through a fatal log record (exit status 1).
#pragma once

#include <string>

namespace vornik::reg {

class Register {
 public:
  // Checks that address, uuid, access key and secret key are present; ends the
  // process with "args error" otherwise.
  Register& Init();
  // Sends the signed registration, writes the assigned identity back into the
  // configuration file and logs "register ok". Returns only on success.
  void Run();

  struct Fields {
    std::string address, uuid, accessKey, secretKey, caCertFile, certFile, keyFile, userID,
        tenantID;
  };
  explicit Register(Fields f) : f_(std::move(f)) {}

 private:
  Fields f_;
};

// Reads the CA, certificate and key files (ending the process when one cannot
// be used) and builds the registration.
Register NewRegister(std::string address, std::string uuid, std::string accessKey,
                     std::string secretKey, std::string caCertFile, std::string certFile,
                     std::string keyFile, std::string userID, std::string tenantID);

}  // namespace vornik::reg

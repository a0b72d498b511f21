// Throw-away certificates for tests, made with the openssl command line in a
// test's temporary directory.
#pragma once

#include <string>

#include "pkg/util/status.h"

namespace vornik::util::http::testing {

struct TestCerts {
  std::string ca_cert;      // root "Test CA"
  std::string server_cert;  // issued by ca_cert for DNS:localhost and IP:127.0.0.1
  std::string server_key;
  std::string client_cert;  // issued by ca_cert, for mutual TLS
  std::string client_key;
  std::string other_ca_cert;      // an unrelated root
  std::string other_server_cert;  // issued by other_ca_cert, same names as server_cert
  std::string other_server_key;
  std::string wrong_name_cert;  // issued by ca_cert for DNS:example.test only
  std::string wrong_name_key;
};

// Writes the files into dir; fails with the openssl output when it fails.
Result<TestCerts> MakeTestCerts(const std::string& dir);

}  // namespace vornik::util::http::testing

/*
 * Generates two self-signed EC roots and four leaf certificates signed by them by running one
 * shell script through /bin/sh inside dir, then returns the paths of the PEM files it wrote. All
 * openssl output goes to openssl.log in dir, and when the script exits nonzero that log becomes
 * the error text.
 */
#include "pkg/util/http/testing/certs.h"

#include <cstdio>
#include <cstdlib>

namespace vornik::util::http::testing {

Result<TestCerts> MakeTestCerts(const std::string& dir) {
  // EC keys keep generation fast.
  const std::string script = R"(set -e
cd ")" + dir + R"("
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1" 2>/dev/null; }
ca() { key "$1.key"; openssl req -x509 -new -key "$1.key" -out "$1.pem" -days 2 -subj "/CN=$2"; }
leaf() {  # name issuer ext
  key "$1.key"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$1"
  printf '%s\n' "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 2 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
}
ca ca "Test CA"
ca otherca "Other CA"
leaf server ca "subjectAltName=DNS:localhost,IP:127.0.0.1"
leaf client ca "extendedKeyUsage=clientAuth"
leaf otherserver otherca "subjectAltName=DNS:localhost,IP:127.0.0.1"
leaf wrongname ca "subjectAltName=DNS:example.test"
)";
  const std::string log = dir + "/openssl.log";
  // The script is passed to sh -c as $0 and run with eval; because it is wrapped in single quotes,
  // each single quote inside it becomes '\'' (close the quote, add an escaped quote, reopen).
  const std::string command = "/bin/sh -c '" + std::string("eval \"$0\"") + "' '" + [&] {
    std::string quoted;
    for (char c : script) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted;
  }() + "' >" + log + " 2>&1";
  // set -e stops the script at the first failing command, so any failed openssl step shows up here
  // as a nonzero status.
  if (std::system(command.c_str()) != 0) {
    std::string output;
    if (FILE* f = std::fopen(log.c_str(), "re")) {
      char buf[512];
      while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) output.append(buf, n);
      std::fclose(f);
    }
    return MakeError("openssl failed: " + output);
  }
  auto p = [&](const char* name) { return dir + "/" + name; };
  return TestCerts{p("ca.pem"),          p("server.pem"),      p("server.key"),
                   p("client.pem"),      p("client.key"),      p("otherca.pem"),
                   p("otherserver.pem"), p("otherserver.key"), p("wrongname.pem"),
                   p("wrongname.key")};
}

}  // namespace vornik::util::http::testing

// A small in-process HTTP/1.1 server for transport tests: plain or TLS (with
// optional client-certificate checking), scripted answers, a record of what
// it received and how many connections it accepted. Listens on 127.0.0.1, port 0.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vornik::util::http::testing {

struct ServerRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names as received
  std::string body;
  int connection = 0;  // 1 for the first accepted connection, and so on
  // The first value of a header, names compared exactly; empty when absent.
  std::string Header(const std::string& name) const;
};

struct ServerReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::size_t pattern_bytes = 0;  // when set: a generated body of this size, streamed
  bool hang = false;              // read the request, never answer
  bool stall = false;             // announce one byte more than body holds, then go quiet
  bool close = false;             // close the connection after answering
  bool drop = false;              // close it after answering without announcing it
  bool unsized = false;           // no Content-Length: the body ends when the connection does
};

class TestServer {
 public:
  struct Options {
    bool tls = false;
    std::string cert_file, key_file;
    std::string client_ca_file;  // when set: a client certificate from this CA is required
  };
  using Handler = std::function<ServerReply(const ServerRequest&)>;

  TestServer(Options options, Handler handler);
  ~TestServer();

  int port() const;
  // "http(s)://127.0.0.1:<port>" + path
  std::string Url(const std::string& path) const;
  int connections() const;
  std::vector<ServerRequest> requests() const;

  // Byte i of a pattern body.
  static char PatternByte(std::size_t i) { return static_cast<char>('a' + i % 26); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vornik::util::http::testing

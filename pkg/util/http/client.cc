#include "pkg/util/http/client.h"

#include <charconv>
#include <cstdint>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

namespace vornik::util::http {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Connections idle for longer are likely closed by the server already.
constexpr auto kIdleLifetime = std::chrono::seconds(90);

std::string HostHeader(const Url& url) {
  bool default_port =
      (url.scheme == "http" && url.port == 80) || (url.scheme == "https" && url.port == 443);
  if (!default_port) return url.HostPort();
  return url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
}

std::string BodyLimitError() {
  return "read: answer body exceeds the limit of " + std::to_string(kMaxAnswerBody >> 20) + " MiB";
}

}  // namespace

std::string MethodWord(const std::string& method) {
  std::string out = method;
  for (std::size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    if (i == 0 && c >= 'a' && c <= 'z') out[i] = static_cast<char>(c - 'a' + 'A');
    if (i > 0 && c >= 'A' && c <= 'Z') out[i] = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct Client::Impl {
  ClientOptions options;
  std::shared_ptr<const TlsContext> tls;

  struct Idle {
    std::unique_ptr<Connection> conn;
    SteadyClock::time_point since;
  };
  std::mutex mu;  // guards idle
  std::map<std::string, std::vector<Idle>> idle;

  std::unique_ptr<Connection> TakeIdle(const std::string& origin) {
    std::lock_guard lock(mu);
    auto it = idle.find(origin);
    if (it == idle.end()) return nullptr;
    auto now = SteadyClock::now();
    while (!it->second.empty()) {
      Idle entry = std::move(it->second.back());
      it->second.pop_back();
      if (now - entry.since < kIdleLifetime) return std::move(entry.conn);
    }
    return nullptr;
  }

  void PutIdle(const std::string& origin, std::unique_ptr<Connection> conn) {
    std::lock_guard lock(mu);
    auto& list = idle[origin];
    if (list.size() >= options.max_idle_per_origin) list.erase(list.begin());
    list.push_back(Idle{std::move(conn), SteadyClock::now()});
  }

  Result<Response> Exchange(Connection& conn, const Url& url, const Request& request,
                            const Headers& headers, bool* nothing_received) {
    *nothing_received = true;
    VORNIK_TRY(conn.WriteRequest(request.method, url.target, headers, request.body));
    VORNIK_ASSIGN_OR_RETURN(ResponseHead head, conn.ReadHead(nothing_received));
    // An announced length over the limit fails before any of the body is read.
    std::uint64_t announced = 0;
    const std::string length = head.Get("Content-Length");
    if (!length.empty() &&
        std::from_chars(length.data(), length.data() + length.size(), announced).ec ==
            std::errc{} &&
        announced > kMaxAnswerBody) {
      return MakeError(BodyLimitError());
    }
    Response response{head.status, std::move(head.headers), {}};
    char buf[16384];
    for (;;) {
      VORNIK_ASSIGN_OR_RETURN(std::size_t n, conn.ReadBody(buf, sizeof buf));
      if (n == 0) break;
      if (n > kMaxAnswerBody - response.body.size()) return MakeError(BodyLimitError());
      response.body.append(buf, n);
    }
    return response;
  }
};

Result<Client> Client::Create(ClientOptions options) {
  auto impl = std::make_shared<Impl>();
  if (!options.resolver) options.resolver = SystemResolver();
  VORNIK_ASSIGN_OR_RETURN(impl->tls, TlsContext::Create(options.tls));
  impl->options = std::move(options);
  return Client(std::move(impl));
}

Result<Response> Client::Do(const Request& request) const {
  const std::string prefix = MethodWord(request.method) + " \"" + request.url + "\": ";
  auto deadline = SteadyClock::now() + impl_->options.timeout;
  auto url = ParseUrl(request.url);
  if (!url) return MakeError(prefix + url.error().message());
  Headers headers;
  headers.emplace_back("Host", HostHeader(*url));
  for (const auto& header : request.headers) headers.push_back(header);

  const std::string origin = url->Origin();
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Connection> conn = attempt == 0 ? impl_->TakeIdle(origin) : nullptr;
    bool reused = conn != nullptr;
    if (!conn) {
      auto opened =
          Connection::Open(*url, std::nullopt, impl_->tls, *impl_->options.resolver, deadline);
      if (!opened) return MakeError(prefix + opened.error().message());
      conn = std::move(*opened);
    }
    conn->SetDeadline(deadline);
    bool nothing_received = true;
    auto response = impl_->Exchange(*conn, *url, request, headers, &nothing_received);
    if (!response) {
      // The server may have closed a kept-alive connection just before our
      // request reached it; only then is sending again safe.
      if (reused && nothing_received && SteadyClock::now() < deadline) continue;
      return MakeError(prefix + response.error().message());
    }
    if (conn->Reusable()) impl_->PutIdle(origin, std::move(conn));
    return response;
  }
}

Result<Client> MakeMutualTlsClient(const std::string& caFile, const std::string& certFile,
                                   const std::string& keyFile, std::chrono::milliseconds timeout) {
  ClientOptions options;
  options.tls = TlsOptions{Trust::kCaFile, caFile, certFile, keyFile};
  options.timeout = timeout;
  return Client::Create(std::move(options));
}

}  // namespace vornik::util::http

/*
 * Implements Connection as a blocking wrapper around Beast's asynchronous calls. Each step starts
 * one operation on a private io_context, and Run drives it to completion while the tcp_stream
 * expiry enforces the deadline. The stream starts as plain TCP; for https it is replaced by a TLS
 * stream over it, after an optional CONNECT tunnel. Each request gets a fresh parser whose
 * buffer_body writes into the caller's buffer. Any failed operation marks the connection broken so
 * Reusable rejects it.
 */
#include "pkg/util/http/transport.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <cstring>
#include <limits>
#include <variant>

namespace vornik::util::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using TcpStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

constexpr std::uint32_t kHeaderLimit = 1 << 20;

// Maps timeout and end-of-stream codes to short fixed texts; all others use the library message.
std::string Describe(const error_code& ec) {
  if (ec == beast::error::timeout) return "timeout exceeded";
  if (ec == asio::error::eof || ec == bhttp::error::end_of_stream) return "EOF";
  if (ec == bhttp::error::partial_message) return "unexpected EOF";
  return ec.message();
}

}  // namespace

std::string ResponseHead::Get(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), key.size()) == 0) {
      return value;
    }
  }
  return {};
}

struct Connection::Impl {
  asio::io_context ioc;
  std::variant<std::monostate, TcpStream, TlsStream> stream;
  // Wraps the shared SSL_CTX for asio; holds its own reference.
  std::optional<asio::ssl::context> ssl_ctx;
  beast::flat_buffer buffer;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  bool broken = false;

  TcpStream& Tcp() {
    // Deadlines live on the TCP layer, which a TLS stream wraps.
    if (auto* tls = std::get_if<TlsStream>(&stream)) return tls->next_layer();
    return std::get<TcpStream>(stream);
  }

  // Runs one asynchronous operation to completion; the tcp_stream's expiry
  // closes the socket at the deadline, which completes the operation.
  template <typename Start>
  error_code Run(Start&& start) {
    bool done = false;
    error_code result;
    std::forward<Start>(start)([&](error_code ec, auto&&...) {
      result = ec;
      done = true;
    });
    // restart is needed because an earlier run_one that ran out of work leaves the context
    // stopped.
    ioc.restart();
    // run_one returns 0 when no work is left, which ends the loop even if the handler never ran.
    while (!done && ioc.run_one() > 0) {
    }
    // Any error, including a timeout, marks the connection broken.
    if (result) broken = true;
    return result;
  }

  template <typename Fn>
  auto Visit(Fn&& fn) {
    if (auto* tls = std::get_if<TlsStream>(&stream)) return fn(*tls);
    return fn(std::get<TcpStream>(stream));
  }

  Status ConnectTcp(const std::string& host, std::uint16_t port, Resolver& resolver,
                    TimePoint deadline) {
    VORNIK_ASSIGN_OR_RETURN(auto addresses, resolver.Resolve(host, deadline));
    auto& tcp = std::get<TcpStream>(stream);
    std::string last_error = "no address";
    for (const auto& text : addresses) {
      error_code ec;
      auto address = asio::ip::make_address(text, ec);
      if (ec) continue;
      asio::ip::tcp::endpoint endpoint(address, port);
      tcp.close();
      // The socket is created by hand so it is close-on-exec from the start; close() above first
      // discards the socket of a previous failed attempt.
      int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        last_error = std::strerror(errno);
        continue;
      }
      tcp.socket().assign(endpoint.protocol(), fd, ec);
      if (ec) {
        ::close(fd);
        last_error = ec.message();
        continue;
      }
      tcp.expires_at(deadline);
      // Reset so that an earlier failed attempt does not leave a later success marked broken.
      broken = false;
      ec = Run([&](auto handler) { tcp.async_connect(endpoint, std::move(handler)); });
      if (!ec) {
        tcp.socket().set_option(asio::ip::tcp::no_delay(true), ec);
        return Ok();
      }
      last_error = Describe(ec);
      // All attempts share one deadline, so after a timeout no address has time left.
      if (ec == beast::error::timeout) break;
    }
    return MakeError("dial tcp " + Url{"", host, port, ""}.HostPort() + ": " + last_error);
  }

  Status Tunnel(const Url& target) {
    auto& tcp = std::get<TcpStream>(stream);
    bhttp::request<bhttp::empty_body> req{bhttp::verb::connect, target.HostPort(), 11};
    req.set(bhttp::field::host, target.HostPort());
    if (auto ec = Run([&](auto h) { bhttp::async_write(tcp, req, std::move(h)); })) {
      return MakeError("proxyconnect tcp: " + Describe(ec));
    }
    bhttp::response_parser<bhttp::empty_body> res;
    res.skip(true);  // a CONNECT answer has no body, whatever its headers say
    if (auto ec = Run([&](auto h) { bhttp::async_read_header(tcp, buffer, res, std::move(h)); })) {
      return MakeError("proxyconnect tcp: " + Describe(ec));
    }
    // Any status other than 200, including other 2xx codes, fails the tunnel.
    if (res.get().result_int() != 200) {
      return MakeError("proxyconnect tcp: " + std::string(res.get().reason()));
    }
    return Ok();
  }

  Status Handshake(const Url& target, const TlsContext& tls) {
    auto* ctx = static_cast<SSL_CTX*>(tls.native_handle());
    // The asio context takes ownership of the handle it wraps, so this extra reference keeps the
    // shared SSL_CTX alive for TlsContext and the other connections.
    SSL_CTX_up_ref(ctx);
    ssl_ctx.emplace(ctx);
    TcpStream tcp = std::move(std::get<TcpStream>(stream));
    auto& tls_stream = stream.emplace<TlsStream>(std::move(tcp), *ssl_ctx);
    SSL* ssl = tls_stream.native_handle();
    // IP literals are checked against IP SANs and get no SNI; names get SNI and a host name check
    // in which a wildcard must cover a whole label.
    if (IsIpLiteral(target.host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, target.host.c_str());
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(ssl, target.host.c_str());
    }
    // Bytes already buffered after the CONNECT answer would never reach the TLS layer, which reads
    // from the socket.
    if (buffer.size() > 0) return MakeError("proxyconnect tcp: unexpected data after CONNECT");
    auto ec = Run(
        [&](auto h) { tls_stream.async_handshake(asio::ssl::stream_base::client, std::move(h)); });
    if (!ec) return Ok();
    // A verification failure reports its specific reason; other handshake errors fall back to the
    // transport text.
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      return MakeError(std::string("tls: failed to verify certificate: ") +
                       X509_verify_cert_error_string(verify));
    }
    return MakeError("tls: handshake failed: " + Describe(ec));
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

Result<std::unique_ptr<Connection>> Connection::Open(const Url& target,
                                                     const std::optional<Url>& proxy,
                                                     std::shared_ptr<const TlsContext> tls,
                                                     Resolver& resolver, TimePoint deadline) {
  auto impl = std::make_unique<Impl>();
  impl->stream.emplace<TcpStream>(impl->ioc);
  // Through a proxy, TCP goes to the proxy; plain http then talks to the proxy directly, with no
  // tunnel.
  const Url& first_hop = proxy ? *proxy : target;
  VORNIK_TRY(impl->ConnectTcp(first_hop.host, first_hop.port, resolver, deadline));
  if (target.scheme == "https") {
    if (!tls) return MakeError("tls: no TLS configuration for " + target.Origin());
    if (proxy) VORNIK_TRY(impl->Tunnel(target));
    VORNIK_TRY(impl->Handshake(target, *tls));
  }
  return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

void Connection::SetDeadline(TimePoint deadline) { impl_->Tcp().expires_at(deadline); }

Status Connection::WriteRequest(const std::string& method, const std::string& target,
                                const Headers& headers, const std::optional<std::string>& body) {
  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  // set replaces an earlier field of the same name, so duplicate names in headers keep only the
  // last value.
  for (const auto& [name, value] : headers) req.set(name, value);
  if (body) {
    req.body() = *body;
    req.prepare_payload();
  } else if (method == "POST" || method == "PUT" || method == "PATCH") {
    // Methods that normally carry a body get an explicit Content-Length: 0 when none is given.
    req.content_length(0);
  }
  // Discarding the old parser and buffered bytes keeps leftovers of a previous answer out of this
  // one.
  impl_->parser.reset();
  impl_->buffer.clear();
  auto ec = impl_->Visit([&](auto& s) {
    return impl_->Run([&](auto h) { bhttp::async_write(s, req, std::move(h)); });
  });
  if (ec) return MakeError("write: " + Describe(ec));
  impl_->parser.emplace();
  // Not boost::none: this Beast compares the optional limit wrongly.
  impl_->parser->body_limit(std::numeric_limits<std::uint64_t>::max());
  impl_->parser->header_limit(kHeaderLimit);
  if (method == "HEAD") impl_->parser->skip(true);
  return Ok();
}

Result<ResponseHead> Connection::ReadHead(bool* nothing_received) {
  auto& parser = *impl_->parser;
  auto ec = impl_->Visit([&](auto& s) {
    return impl_->Run(
        [&](auto h) { bhttp::async_read_header(s, impl_->buffer, parser, std::move(h)); });
  });
  // True only when the read failed before any byte of the answer was parsed or buffered, as when
  // the server closed an idle connection.
  if (nothing_received != nullptr)
    *nothing_received = ec && !parser.got_some() && impl_->buffer.size() == 0;
  if (ec) return MakeError("read: " + Describe(ec));
  ResponseHead head;
  head.status = static_cast<int>(parser.get().result_int());
  for (const auto& field : parser.get()) {
    head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return head;
}

Result<std::size_t> Connection::ReadBody(char* buf, std::size_t size) {
  auto& parser = *impl_->parser;
  while (!parser.is_done()) {
    // buffer_body writes straight into buf, and afterwards body().size is the unused space: size
    // 100 with 40 left gives n = 60.
    parser.get().body().data = buf;
    parser.get().body().size = size;
    auto ec = impl_->Visit([&](auto& s) {
      return impl_->Run(
          [&](auto h) { bhttp::async_read_some(s, impl_->buffer, parser, std::move(h)); });
    });
    std::size_t n = size - parser.get().body().size;
    // need_buffer only means buf is full, so it is not an error and does not break the connection.
    if (ec == bhttp::error::need_buffer) {
      impl_->broken = false;
      ec = {};
    }
    if (ec && n == 0) return MakeError("read: " + Describe(ec));
    // A read that consumed only framing, such as a chunk header, gives n = 0 and loops.
    if (n > 0) return n;
  }
  return 0;
}

bool Connection::Reusable() const {
  // Leftover buffered bytes mean the server sent more than this answer held, so the connection is
  // not reused.
  return !impl_->broken && impl_->parser && impl_->parser->is_done() &&
         impl_->parser->get().keep_alive() && impl_->buffer.size() == 0;
}

}  // namespace vornik::util::http

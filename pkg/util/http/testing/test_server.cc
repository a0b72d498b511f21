/*
 * Runs a blocking HTTP/1.1 server on loopback. One acceptor thread accepts connections and starts
 * one thread per connection. Each connection thread reads requests with Beast, records them, asks
 * the handler for a ServerReply and writes the answer by hand, so the answer can be deliberately
 * malformed. The mutex guards the connection count, the request log, the live descriptors and the
 * threads. Shutdown closes descriptors to unblock blocking calls and uses stop tokens to end
 * waits.
 */
#include "pkg/util/http/testing/test_server.h"

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace vornik::util::http::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Linear scan in received order: with repeated names the first wins, and the comparison is
// case-sensitive.
std::string ServerRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return {};
}

struct TestServer::Impl {
  Options options;
  Handler handler;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::optional<asio::ssl::context> ssl;
  int port = 0;

  mutable std::mutex mu;  // guards the members below
  std::condition_variable_any cv;
  int connections = 0;
  std::vector<ServerRequest> requests;
  std::list<int> open_fds;  // sockets of live connections, shut down on stop
  std::list<std::jthread> threads;
  std::jthread acceptor_thread;

  void Accept(std::stop_token stop) {
    while (!stop.stop_requested()) {
      boost::system::error_code ec;
      tcp::socket socket(ioc);
      // Blocks until a client connects; it fails once the destructor shuts the listening socket
      // down, which ends this thread.
      acceptor.accept(socket, ec);
      if (ec) return;
      std::lock_guard lock(mu);
      // Ids start at 1 in accept order; the descriptor is registered under the same lock before
      // the thread starts, so the destructor can shut it down.
      int id = ++connections;
      open_fds.push_back(socket.native_handle());
      threads.emplace_back([this, id, s = std::move(socket)](std::stop_token st) mutable {
        Serve(std::move(s), id, st);
      });
    }
  }

  void Serve(tcp::socket socket, int id, std::stop_token stop) {
    boost::system::error_code ec;
    if (ssl) {
      // The TLS stream borrows socket, so the TCP shutdown below acts on the same descriptor in
      // both branches.
      asio::ssl::stream<tcp::socket&> stream(socket, *ssl);
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) Loop(stream, id, stop);
      stream.shutdown(ec);
    } else {
      Loop(socket, id, stop);
    }
    socket.shutdown(tcp::socket::shutdown_both, ec);
    // Forget the descriptor before it is closed and its number reused.
    std::lock_guard lock(mu);
    open_fds.remove(socket.native_handle());
  }

  template <typename Stream>
  void Loop(Stream& stream, int id, std::stop_token stop) {
    beast::flat_buffer buffer;
    while (!stop.stop_requested()) {
      bhttp::request<bhttp::string_body> req;
      boost::system::error_code ec;
      bhttp::read(stream, buffer, req, ec);
      if (ec) return;
      // The request is logged before the handler runs, so requests() shows it even when the reply
      // hangs.
      ServerRequest got{
          std::string(req.method_string()), std::string(req.target()), {}, req.body(), id};
      for (const auto& field : req) {
        got.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      {
        std::lock_guard lock(mu);
        requests.push_back(got);
      }
      ServerReply reply = handler(got);
      if (reply.hang) {
        Wait(stop);
        return;
      }
      // With stall the announced length is one more than what is sent: body "abc" gives
      // Content-Length: 4 and three bytes, after which the server waits.
      std::size_t length = reply.pattern_bytes > 0 ? reply.pattern_bytes : reply.body.size();
      if (reply.stall) ++length;
      std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\n";
      for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
      if (!reply.unsized) head += "Content-Length: " + std::to_string(length) + "\r\n";
      if (reply.close || reply.unsized) head += "Connection: close\r\n";
      head += "\r\n";
      asio::write(stream, asio::buffer(head), ec);
      if (reply.pattern_bytes > 0) {
        // A whole number of pattern periods, so every chunk is the same.
        std::string chunk(26 * 2048, '\0');
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = TestServer::PatternByte(i);
        // For pattern_bytes 100000 this writes one 53248-byte chunk, then 46752 bytes from its
        // start; the a–z cycle continues unbroken because 53248 is a multiple of 26.
        for (std::size_t sent = 0; sent < reply.pattern_bytes && !ec;) {
          std::size_t n = std::min(chunk.size(), reply.pattern_bytes - sent);
          asio::write(stream, asio::buffer(chunk.data(), n), ec);
          sent += n;
        }
      } else {
        asio::write(stream, asio::buffer(reply.body), ec);
      }
      if (ec) return;
      if (reply.stall) {
        Wait(stop);
        return;
      }
      // drop closes like close, but the client was not told and may expect the connection to stay
      // open.
      if (reply.close || reply.drop || reply.unsized) return;
    }
  }

  void Wait(std::stop_token stop) {
    std::unique_lock lock(mu);
    // The predicate never holds, so this returns only when stop is requested, which the destructor
    // does for every connection thread.
    cv.wait(lock, stop, [] { return false; });
  }
};

TestServer::TestServer(Options options, Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->handler = std::move(handler);
  if (impl_->options.tls) {
    auto& ctx = impl_->ssl.emplace(asio::ssl::context::tls_server);
    ctx.use_certificate_chain_file(impl_->options.cert_file);
    ctx.use_private_key_file(impl_->options.key_file, asio::ssl::context::pem);
    if (!impl_->options.client_ca_file.empty()) {
      ctx.load_verify_file(impl_->options.client_ca_file);
      // With a client CA, the handshake fails for a client that sends no certificate or one this
      // CA did not issue.
      ctx.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    }
  }
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->acceptor_thread = std::jthread([this](std::stop_token st) { impl_->Accept(st); });
}

TestServer::~TestServer() {
  // The stop request alone does not interrupt the blocking accept; shutting the listening
  // descriptor down makes it return an error.
  impl_->acceptor_thread.request_stop();
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  impl_->acceptor_thread.join();
  std::list<std::jthread> threads;
  {
    std::lock_guard lock(impl_->mu);
    // Shutting sockets down wakes threads blocked in reads or writes, and request_stop wakes those
    // parked in Wait.
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : impl_->threads) t.request_stop();
    threads = std::move(impl_->threads);
  }
  // Joining happens outside the lock because each Serve thread takes mu at its end to drop its
  // descriptor.
  threads.clear();  // joins
}

int TestServer::port() const { return impl_->port; }

std::string TestServer::Url(const std::string& path) const {
  return std::string(impl_->options.tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->port) + path;
}

int TestServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

std::vector<ServerRequest> TestServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace vornik::util::http::testing

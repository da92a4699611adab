/*
 * One io_context on one private thread carries the acceptor and the coroutines of each connection,
 * so they need no locks among themselves. For each accepted socket accept_loop spawns serve, which
 * completes the TLS handshake, dials the backend port over plain TCP and starts two pumps, one for
 * each direction. The pumps own both sockets jointly, and the first to stop closes both, which
 * ends the other too.
 */
#pragma once
// A TLS front on 127.0.0.1 for the tests that need https or wss: it takes TLS connections with
// a certificate made by make_loopback_certs and hands the decrypted bytes to a loopback server
// and back.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "base/async.h"

namespace ravik::testing {

class TlsFront {
  using tcp = boost::asio::ip::tcp;

 public:
  // Port 0 lets the system pick a free port. The acceptor is bound and listening before the thread
  // starts, so port() is valid once the constructor returns.
  TlsFront(const std::filesystem::path& cert, const std::filesystem::path& key, std::uint16_t backend)
      : ctx_(boost::asio::ssl::context::tls_server), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        backend_(backend) {
    ctx_.use_certificate_chain_file(cert.string());
    ctx_.use_private_key_file(key.string(), boost::asio::ssl::context::pem);
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TlsFront() {
    // accept_loop has no exit of its own, so run() returns only after this stop; without it the
    // join would hang.
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  using TlsSocket = boost::asio::ssl::stream<tcp::socket>;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  template <class From, class To>
  static asio::awaitable<void> pump(std::shared_ptr<From> from, std::shared_ptr<To> to) {
    std::vector<char> buf(16384);
    try {
      for (;;) {
        auto n = co_await from->async_read_some(asio::buffer(buf), asio::use_awaitable);
        co_await asio::async_write(*to, asio::buffer(buf.data(), n), asio::use_awaitable);
      }
    } catch (const std::exception&) {
    }
    // The other pump may have closed these sockets already; the error_code overloads keep a second
    // close from throwing.
    boost::system::error_code ignored;
    from->lowest_layer().close(ignored);
    to->lowest_layer().close(ignored);
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    auto tls = std::make_shared<TlsSocket>(std::move(socket), ctx_);
    auto back = std::make_shared<tcp::socket>(io_);
    try {
      co_await tls->async_handshake(boost::asio::ssl::stream_base::server, asio::use_awaitable);
      co_await back->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), backend_), asio::use_awaitable);
    } catch (const std::exception&) {
      co_return;
    }
    asio::co_spawn(io_, pump(tls, back), asio::detached);
    co_await pump(back, tls);
  }

  asio::io_context io_;
  boost::asio::ssl::context ctx_;
  tcp::acceptor acceptor_;
  std::uint16_t backend_;
  std::thread thread_;
};

}  // namespace ravik::testing

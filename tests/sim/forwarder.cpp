/*
 * Accepts TCP connections on a loopback port and copies bytes both ways between an accepted
 * connection and a fresh one to the target port. One background thread runs the io_context, and
 * once it has started, the sockets, the acceptor and the generation are changed only there. A
 * restart is posted to that same thread, and its caller waits until the old sockets are closed and
 * the port listens again.
 */
#include "sim/forwarder.h"

#include <array>
#include <atomic>
#include <future>
#include <list>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace ravik::sim {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Forwarder::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::uint16_t target = 0;
  // Bumped by each restart: a pump of an older generation ends quietly.
  std::size_t generation = 0;
  std::atomic<std::size_t> restarts{0};
  std::list<std::shared_ptr<tcp::socket>> sockets;
  std::thread thread;

  // Port 0 lets the system choose on the first call. The chosen number is kept in port, so a later
  // call binds the same one, and reuse_address lets that bind succeed while closed connections
  // still linger on it.
  void listen() {
    tcp::endpoint where(asio::ip::make_address("127.0.0.1"), port);
    acceptor.open(where.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(where);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    asio::co_spawn(io, accept_loop(generation), asio::detached);
  }

  static asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::array<char, 16384> buffer{};
    boost::system::error_code ec;
    for (;;) {
      const std::size_t n =
          co_await from->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      // async_write completes when all n bytes are out or it has failed, so the next read cannot
      // overwrite unsent data and the bytes keep their order.
      co_await asio::async_write(*to, asio::buffer(buffer.data(), n), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    // One side ended: the other hears of it as from a proxy that closes both.
    to->shutdown(tcp::socket::shutdown_send, ec);
  }

  asio::awaitable<void> accept_loop(std::size_t gen) {
    for (;;) {
      boost::system::error_code ec;
      auto client = std::make_shared<tcp::socket>(
          co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec)));
      if (ec || gen != generation) co_return;
      auto node = std::make_shared<tcp::socket>(io);
      co_await node->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), target),
                                   asio::redirect_error(asio::use_awaitable, ec));
      if (ec || gen != generation) continue;
      sockets.push_back(client);
      sockets.push_back(node);
      asio::co_spawn(io, pump(client, node), asio::detached);
      asio::co_spawn(io, pump(node, client), asio::detached);
    }
  }

  void cut_and_listen() {
    ++generation;
    boost::system::error_code ec;
    acceptor.close(ec);
    for (auto& s : sockets) s->close(ec);
    sockets.clear();
    acceptor = tcp::acceptor(io);
    listen();
  }
};

Forwarder::Forwarder(std::uint16_t target_port) : impl_(std::make_unique<Impl>()) {
  impl_->target = target_port;
  impl_->listen();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

Forwarder::~Forwarder() {
  // The thread uses impl_ through a plain pointer, so it has to be stopped and joined before the
  // members are destroyed.
  impl_->io.stop();
  impl_->thread.join();
}

std::string Forwarder::address() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void Forwarder::restart() {
  // The posted handler holds this local by reference; the wait below keeps it alive until the
  // value is set.
  std::promise<void> done;
  asio::post(impl_->io, [this, &done] {
    impl_->cut_and_listen();
    done.set_value();
  });
  done.get_future().wait();
  impl_->restarts.fetch_add(1);
}

std::size_t Forwarder::restarts() const { return impl_->restarts.load(); }

}  // namespace ravik::sim

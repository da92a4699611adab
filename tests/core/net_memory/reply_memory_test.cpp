// What hostile node replies cost in memory, measured as the process's peak resident size: an
// executable of its own, so that nothing else the tests do shares the measure.
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

#include "base/json_limits.h"
#include "common/uuid.h"
#include "core/net/endpoints_messages.h"
#include "core/net/http_client.h"
#include "core/net/node_api.h"
#include "support/test_loop.h"

// Freed memory that the sanitizer holds back for its checks would count as resident here; the
// measure is of what the client keeps, so the hold is kept small in this executable.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=4:thread_local_quarantine_size_kb=64"; }

namespace ravik::net {
namespace reply_memory_test {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Resident and peak resident size of this process, in bytes.
std::size_t status_field(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(name + ":")) return std::stoull(line.substr(name.size() + 1)) * 1024;
  }
  return 0;
}

// Starts the peak from the present size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Answers every request with a body made on the fly in small pieces, so that the server's own
// memory stays out of the measure: `[{},{},…]` of `size` bytes with its length declared for the
// messages of a conversation, and an endless list of ids without a length for anything else.
class HostileNode {
 public:
  explicit HostileNode(std::size_t list_size) : list_size_(list_size), acceptor_(io_) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  ~HostileNode() {
    stop_ = true;
    boost::system::error_code ignored;
    // A connection to itself wakes the blocking accept.
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  void serve() {
    while (!stop_) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stop_) return;
      asio::streambuf head;
      asio::read_until(socket, head, "\r\n\r\n", ec);
      if (ec) continue;
      std::string request(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
      if (request.find("/messages") != std::string::npos) {
        send_empty_objects(socket);
      } else {
        send_endless_ids(socket);
      }
    }
  }

  void send_empty_objects(tcp::socket& socket) {
    boost::system::error_code ec;
    const std::size_t count = (list_size_ - 4) / 3;  // "[" + count x "{}," + "{}]"
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(3 * count + 4) + "\r\nConnection: close\r\n\r\n[";
    asio::write(socket, asio::buffer(head), ec);
    constexpr std::size_t kPerPiece = 20000;
    std::string piece;
    for (std::size_t i = 0; i < kPerPiece; ++i) piece += "{},";
    for (std::size_t left = count; !ec && left > 0;) {
      const std::size_t n = std::min(left, kPerPiece);
      asio::write(socket, asio::buffer(piece.data(), 3 * n), ec);
      left -= n;
    }
    if (!ec) asio::write(socket, asio::buffer(std::string("{}]")), ec);
  }

  void send_endless_ids(tcp::socket& socket) {
    boost::system::error_code ec;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n[";
    asio::write(socket, asio::buffer(head), ec);
    std::string piece;
    for (int i = 0; i < 1000; ++i) piece += "\"00000000-0000-4000-8000-000000000000\",";
    for (std::size_t sent = 0; !ec && sent < 128 * kMiB; sent += piece.size()) asio::write(socket, asio::buffer(piece), ec);
  }

  std::size_t list_size_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Measured {
  Error error;
  std::size_t peak_rise = 0;
  std::chrono::steady_clock::duration took{};
};

template <class T>
Measured measure(asio::awaitable<Result<T>> op) {
  reset_peak();
  const std::size_t before = status_field("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  Result<T> r = ravik::testing::TestLoop::shared().run(std::move(op), 120s);
  Measured m;
  m.took = std::chrono::steady_clock::now() - start;
  const std::size_t peak = status_field("VmHWM");
  m.peak_rise = peak > before ? peak - before : 0;
  EXPECT_FALSE(r.has_value());
  if (!r.has_value()) m.error = r.error();
  return m;
}

TEST(ReplyMemory, AListOfEmptyObjectsIsRefusedEarlyInsteadOfBuiltWhole) {
  HostileNode node(48 * kMiB);
  // The client and its connection pool exist before the measure starts.
  NodeApi api = node_api_base(node.address());
  const common::Uuid conversation = *common::parse_uuid("0a1b2c3d-0000-4000-8000-00000000000a");
  auto fetching = api_get_conversation_messages(api, "tok", conversation, 0);
  Measured m = measure(std::move(fetching));
  const Error* cause = m.error.cause();
  ASSERT_NE(cause, nullptr) << m.error.text();
  EXPECT_NE(cause->text().find(kJsonOverBudget), std::string::npos) << cause->text();
  // The body itself is 48 MiB, and a sanitized build adds an eighth for its shadow; what
  // reading it into records costs comes on top and stays a fraction of it (without the bound it
  // was gigabytes).
  EXPECT_LT(m.peak_rise, 2 * 48 * kMiB) << m.peak_rise / kMiB << " MiB";
  EXPECT_LT(m.took, 30s);  // it took minutes before the bound: this only guards against that
}

TEST(ReplyMemory, AnEndlessReplyToASmallEndpointStopsAtItsLimit) {
  HostileNode node(48 * kMiB);
  NodeApi api = node_api_base(node.address());
  auto listing = api_get_conversations_mine(api, "tok");
  Measured m = measure(std::move(listing));
  EXPECT_TRUE(m.error.is<BodyTooLarge>()) << m.error.text();
  if (const auto* too_large = m.error.find<BodyTooLarge>()) {
    EXPECT_EQ(too_large->limit, kListReplyLimit);
  }
  EXPECT_LT(m.peak_rise, 64 * kMiB) << m.peak_rise / kMiB << " MiB";
  EXPECT_LT(m.took, 30s);
}

}  // namespace reply_memory_test
}  // namespace ravik::net

#pragma once
// A TCP forwarder on 127.0.0.1 that holds every byte for a fixed time in each direction before
// passing it on: a distant node's round trip on the loopback, with the loopback's bandwidth or a
// lower one given (the bytes in between are buffered without limit, as the many routers of a long
// link hold them). And
// a sink for a plain HTTP upload: it reads one request's body, throws it away and answers 200.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ravik::bench {

namespace forwarder_detail {

inline int listen_on_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("no listening socket");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

inline int connect_to_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

inline void no_delay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

inline bool write_all(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    const ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace forwarder_detail

class DelayingForwarder {
 public:
  // `bytes_per_second` 0: as fast as the loopback takes them.
  DelayingForwarder(std::uint16_t target_port, std::chrono::microseconds one_way, std::uint64_t bytes_per_second = 0)
      : target_(target_port), delay_(one_way), rate_(bytes_per_second) {
    listen_fd_ = forwarder_detail::listen_on_loopback(port_);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  DelayingForwarder(const DelayingForwarder&) = delete;
  DelayingForwarder& operator=(const DelayingForwarder&) = delete;
  ~DelayingForwarder() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // Threads are only added by the accept loop, which has ended once its join returns.
    accept_thread_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  struct Chunk {
    std::chrono::steady_clock::time_point due;
    std::string bytes;  // empty: the end of the stream
  };
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Chunk> chunks;
  };

  void accept_loop() {
    for (;;) {
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      if (stopping_) {
        ::close(client);
        return;
      }
      const int upstream = forwarder_detail::connect_to_loopback(target_);
      if (upstream < 0) {
        ::close(client);
        continue;
      }
      forwarder_detail::no_delay(client);
      forwarder_detail::no_delay(upstream);
      std::lock_guard lock(mu_);
      fds_.push_back(client);
      fds_.push_back(upstream);
      start_pump(client, upstream);
      start_pump(upstream, client);
    }
  }

  // Reads `from` as fast as it gives, or at the rate given, and writes each piece to `to` once it
  // is `delay_` old.
  void start_pump(int from, int to) {
    auto queue = std::make_shared<Queue>();
    threads_.emplace_back([this, from, queue] {
      // Reads of a few milliseconds' bytes at the rate given, so that the sender sees the link's
      // pace rather than bursts.
      std::vector<char> buffer(rate_ == 0 ? 256 * 1024 : std::max<std::size_t>(16 * 1024, rate_ / 500));
      auto free_at = std::chrono::steady_clock::now();
      for (;;) {
        if (rate_ != 0) std::this_thread::sleep_until(free_at);  // the link is still busy with the last read
        const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
        if (rate_ != 0 && n > 0) {
          free_at = std::max(free_at, std::chrono::steady_clock::now()) +
                    std::chrono::nanoseconds(static_cast<std::int64_t>(n) * 1'000'000'000 / static_cast<std::int64_t>(rate_));
        }
        Chunk chunk{std::chrono::steady_clock::now() + delay_, n > 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : std::string()};
        {
          std::lock_guard lock(queue->mu);
          queue->chunks.push_back(std::move(chunk));
        }
        queue->cv.notify_one();
        if (n <= 0) return;
      }
    });
    threads_.emplace_back([to, queue] {
      for (;;) {
        Chunk chunk;
        {
          std::unique_lock lock(queue->mu);
          queue->cv.wait(lock, [&] { return !queue->chunks.empty(); });
          chunk = std::move(queue->chunks.front());
          queue->chunks.pop_front();
        }
        std::this_thread::sleep_until(chunk.due);  // the link's delay itself, not a wait for an event
        if (chunk.bytes.empty() || !forwarder_detail::write_all(to, chunk.bytes.data(), chunk.bytes.size())) {
          ::shutdown(to, SHUT_WR);
          return;
        }
      }
    });
  }

  std::uint16_t target_;
  std::chrono::microseconds delay_;
  std::uint64_t rate_ = 0;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

// Answers every HTTP request with 200 once its whole body (Content-Length) has been read.
class UploadSink {
 public:
  UploadSink() {
    listen_fd_ = forwarder_detail::listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  UploadSink(const UploadSink&) = delete;
  UploadSink& operator=(const UploadSink&) = delete;
  ~UploadSink() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      forwarder_detail::no_delay(fd);
      serve_connection(fd);
      ::close(fd);
    }
  }
  static void serve_connection(int fd) {
    std::vector<char> buffer(256 * 1024);
    std::string head;
    for (;;) {
      head.clear();
      std::size_t body_start = std::string::npos;
      std::size_t have = 0;
      while (body_start == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) return;
        head.append(buffer.data(), static_cast<std::size_t>(n));
        body_start = head.find("\r\n\r\n");
      }
      const std::size_t at = head.find("Content-Length: ");
      const std::uint64_t length = at == std::string::npos ? 0 : std::stoull(head.substr(at + 16));
      have = head.size() - (body_start + 4);
      while (have < length) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) return;
        have += static_cast<std::size_t>(n);
      }
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
      if (!forwarder_detail::write_all(fd, reply.data(), reply.size())) return;
    }
  }

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// One plain HTTP POST of the file's bytes to `port`, streamed as a client sends one body: the
// head, then the file in pieces as they are read; returns once the reply has come.
inline bool plain_streaming_post(std::uint16_t port, const std::string& path, std::uint64_t size) {
  const int fd = forwarder_detail::connect_to_loopback(port);
  if (fd < 0) return false;
  forwarder_detail::no_delay(fd);
  const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = file >= 0;
  const std::string head = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
                           "Content-Length: " + std::to_string(size) + "\r\n\r\n";
  ok = ok && forwarder_detail::write_all(fd, head.data(), head.size());
  std::vector<char> buffer(1 << 20);
  for (std::uint64_t sent = 0; ok && sent < size;) {
    const ssize_t n = ::read(file, buffer.data(), buffer.size());
    ok = n > 0 && forwarder_detail::write_all(fd, buffer.data(), static_cast<std::size_t>(n));
    sent += n > 0 ? static_cast<std::uint64_t>(n) : 0;
  }
  if (file >= 0) ::close(file);
  std::string reply;
  while (ok && reply.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    ok = n > 0;
    if (ok) reply.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok && reply.starts_with("HTTP/1.1 200");
}

// One plain HTTP GET of `target` from `port`, as a download tool makes it: the request, then the
// whole body written to `out` as it comes, and put on disk at the end (as a download's file is
// before it takes its final name). The bytes written; none when the reply was not a 200 with the
// body its Content-Length promised.
inline std::optional<std::uint64_t> plain_get_to_file(std::uint16_t port, const std::string& target,
                                                      const std::string& token, const std::string& out) {
  const int fd = forwarder_detail::connect_to_loopback(port);
  if (fd < 0) return std::nullopt;
  forwarder_detail::no_delay(fd);
  const std::string head = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                           "\r\nConnection: close\r\n\r\n";
  bool ok = forwarder_detail::write_all(fd, head.data(), head.size());
  std::vector<char> buffer(1 << 20);
  std::string reply;
  std::size_t body_start = std::string::npos;
  while (ok && body_start == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    ok = n > 0;
    if (ok) reply.append(buffer.data(), static_cast<std::size_t>(n));
    body_start = reply.find("\r\n\r\n");
  }
  const std::size_t at = reply.find("Content-Length: ");
  ok = ok && reply.starts_with("HTTP/1.1 200") && at != std::string::npos && at < body_start;
  const std::uint64_t length = ok ? std::stoull(reply.substr(at + 16)) : 0;
  const int file = ok ? ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
  ok = ok && file >= 0;
  std::uint64_t have = 0;
  const auto put = [&](const char* data, std::size_t len) {
    while (ok && len > 0) {
      const ssize_t n = ::write(file, data, len);
      ok = n > 0;
      data += ok ? n : 0;
      len -= ok ? static_cast<std::size_t>(n) : 0;
    }
  };
  if (ok) {
    have = reply.size() - (body_start + 4);
    put(reply.data() + body_start + 4, static_cast<std::size_t>(have));
  }
  while (ok && have < length) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    ok = n > 0;
    if (ok) {
      put(buffer.data(), static_cast<std::size_t>(n));
      have += static_cast<std::uint64_t>(n);
    }
  }
  ok = ok && ::fsync(file) == 0;
  if (file >= 0) ok = ::close(file) == 0 && ok;
  ::close(fd);
  if (!ok || have != length) return std::nullopt;
  return have;
}

}  // namespace ravik::bench

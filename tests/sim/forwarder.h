#pragma once
// A TCP forwarder on 127.0.0.1 in front of the test node, as a proxy or load balancer in front
// of a real one: every connection to it is joined to a new connection to the node. A restart
// cuts every connection through it at once, whatever each was carrying, and listens again on the
// same port.
#include <cstdint>
#include <memory>
#include <string>

namespace ravik::sim {

class Forwarder {
 public:
  explicit Forwarder(std::uint16_t target_port);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  std::string address() const;  // "http://127.0.0.1:<port>"
  // Cuts every connection and listens again; it may be called from any thread and returns
  // once the old connections are closed.
  void restart();
  std::size_t restarts() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ravik::sim

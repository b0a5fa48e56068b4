// A slow link on loopback for tests and benchmarks: a TCP proxy on 127.0.0.1
// that forwards every connection to a target and delivers each chunk a fixed
// one-way delay after it was read, in both directions. Chunks queue with
// their due time, so order and throughput are kept: only latency is added.
//
//   DelayProxy proxy("127.0.0.1", server.port(), std::chrono::milliseconds(25));
//   client.connect("127.0.0.1", proxy.port());  // round trips now cost 50 ms more
//
// A new connection also pays for the handshake a real link would cost: the
// target is dialled one delay after the accept, and what the client sends
// reaches the target no sooner than three delays after the accept (a TCP
// connect takes a round trip before the first byte can travel). A refused
// target closes the client's connection.
//
// Thread rule: the proxy runs on its own thread with its own io_context;
// construct, query and destroy it from one test thread. The destructor
// closes the listener and every connection and joins the thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace pyx::test {

class DelayProxy {
 public:
  // Forwards to targetHost (a numeric address) and targetPort. Listens on
  // 127.0.0.1:listenPort, or on a port the system picks when listenPort is
  // 0. Throws std::runtime_error when that port cannot be bound.
  DelayProxy(std::string targetHost, std::uint16_t targetPort, std::chrono::milliseconds oneWayDelay,
             std::uint16_t listenPort = 0);
  ~DelayProxy();
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  // The port the proxy listens on, at 127.0.0.1.
  std::uint16_t port() const { return port_; }

  // Connections accepted so far.
  std::uint64_t accepted() const;

  enum class Cut { reset, blackhole };
  // Both take effect before they return.
  void cut(Cut how);
  void restore();

 private:
  struct Runtime;
  std::unique_ptr<Runtime> runtime_;
  std::uint16_t port_ = 0;
};

}  // namespace pyx::test

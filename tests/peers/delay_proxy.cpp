// The delaying TCP proxy: an accept loop, and per connection a handshake
// step and two lanes (client to target, target to client), each a reader
// that stamps chunks and a writer that sends them when due. All on the
// proxy's own loop thread.
#include "peers/delay_proxy.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <exception>
#include <future>
#include <stdexcept>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace pyx::test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr asio::as_tuple_t<asio::use_awaitable_t<>> kAwait;

constexpr std::size_t kChunkBytes = std::size_t{64} << 10;
// A lane stops reading while this much waits in it, so a receiver that
// does not read holds the sender back as TCP would, instead of the proxy
// buffering without bound. Far above what a 25 ms delay holds at the rates
// of the benchmarks.
constexpr std::size_t kMostQueuedBytes = std::size_t{32} << 20;

struct Chunk {
  enum class Kind { data, end, reset };
  Clock::time_point due;
  Kind kind = Kind::data;
  std::vector<char> bytes;
};

// One direction of a connection: what was read and is not yet delivered.
struct Lane {
  Lane(tcp::socket& from, tcp::socket& to, Clock::time_point notBefore)
      : from(from), to(to), notBefore(notBefore), wake(from.get_executor()), room(from.get_executor()) {}

  tcp::socket& from;
  tcp::socket& to;
  Clock::time_point notBefore;  // no chunk is due before this
  std::deque<Chunk> queue;
  std::size_t queuedBytes = 0;
  asio::steady_timer wake;  // the writer waits here for a chunk or its due time
  asio::steady_timer room;  // the reader waits here while the lane is full
};

struct Link {
  Link(tcp::socket accepted, Clock::duration delay)
      : acceptedAt(Clock::now()),
        client(std::move(accepted)),
        target(client.get_executor()),
        handshake(client.get_executor()),
        toTarget(client, target, acceptedAt + 3 * delay),
        toClient(target, client, acceptedAt + delay) {}

  // Ends everything at once: the sockets close, every wait returns.
  void close() {
    closed = true;
    error_code ignored;
    client.close(ignored);
    target.close(ignored);
    handshake.cancel();
    for (Lane* lane : {&toTarget, &toClient}) {
      lane->wake.cancel();
      lane->room.cancel();
    }
  }

  Clock::time_point acceptedAt;
  tcp::socket client;
  tcp::socket target;
  asio::steady_timer handshake;
  Lane toTarget;
  Lane toClient;
  bool closed = false;
  bool blackholed = false;  // everything read is dropped from now on
  int lanesEnded = 0;
};

asio::awaitable<void> readLane(std::shared_ptr<Link> link, Lane& lane, Clock::duration delay) {
  for (;;) {
    while (lane.queuedBytes >= kMostQueuedBytes && !link->closed) {
      lane.room.expires_at(Clock::time_point::max());
      co_await lane.room.async_wait(kAwait);
    }
    if (link->closed) co_return;
    std::vector<char> bytes(kChunkBytes);
    auto [error, got] = co_await lane.from.async_read_some(asio::buffer(bytes), kAwait);
    const Clock::time_point due = std::max(Clock::now() + delay, lane.notBefore);
    if (got > 0) {
      bytes.resize(got);
      lane.queuedBytes += got;
      lane.queue.push_back(Chunk{due, Chunk::Kind::data, std::move(bytes)});
    }
    if (error) {
      const Chunk::Kind end = error == asio::error::eof ? Chunk::Kind::end : Chunk::Kind::reset;
      lane.queue.push_back(Chunk{due, end, {}});
    }
    lane.wake.cancel();
    if (error) co_return;
  }
}

asio::awaitable<void> writeLane(std::shared_ptr<Link> link, Lane& lane) {
  for (;;) {
    if (link->closed) co_return;
    if (lane.queue.empty() || lane.queue.front().due > Clock::now()) {
      lane.wake.expires_at(lane.queue.empty() ? Clock::time_point::max() : lane.queue.front().due);
      co_await lane.wake.async_wait(kAwait);
      continue;
    }
    Chunk chunk = std::move(lane.queue.front());
    lane.queue.pop_front();
    lane.queuedBytes -= chunk.bytes.size();
    lane.room.cancel();
    // A dead path loses data and ends alike: the other side never learns.
    if (link->blackholed) continue;
    if (chunk.kind == Chunk::Kind::reset) {
      link->close();
      co_return;
    }
    if (chunk.kind == Chunk::Kind::end) break;
    auto [error, sent] = co_await asio::async_write(lane.to, asio::buffer(chunk.bytes), kAwait);
    if (error) {
      link->close();
      co_return;
    }
  }
  // The sender finished: the receiver reads the end once all was delivered;
  // the other direction goes on until it ends too.
  error_code ignored;
  lane.to.shutdown(tcp::socket::shutdown_send, ignored);
  if (++link->lanesEnded == 2) link->close();
}

asio::awaitable<void> serve(std::shared_ptr<Link> link, tcp::endpoint target, Clock::duration delay) {
  if (link->blackholed) {
    // Accepted on a dead path: what the client sends is read and dropped,
    // and the target never hears of it.
    const asio::any_io_executor executor = link->client.get_executor();
    asio::co_spawn(executor, readLane(link, link->toTarget, delay), asio::detached);
    asio::co_spawn(executor, writeLane(link, link->toTarget), asio::detached);
    co_return;
  }
  link->handshake.expires_at(link->acceptedAt + delay);
  co_await link->handshake.async_wait(kAwait);
  if (link->closed) co_return;
  auto [error] = co_await link->target.async_connect(target, kAwait);
  if (link->closed) co_return;
  if (error) {
    // The refusal takes its way back to the client too.
    link->handshake.expires_at(link->acceptedAt + 2 * delay);
    co_await link->handshake.async_wait(kAwait);
    link->close();
    co_return;
  }
  // The proxy's own writes must not wait on Nagle's algorithm: the
  // endpoints' choices already shaped the chunks it forwards.
  error_code ignored;
  link->client.set_option(tcp::no_delay(true), ignored);
  link->target.set_option(tcp::no_delay(true), ignored);
  const asio::any_io_executor executor = link->client.get_executor();
  for (Lane* lane : {&link->toTarget, &link->toClient}) {
    asio::co_spawn(executor, readLane(link, *lane, delay), asio::detached);
    asio::co_spawn(executor, writeLane(link, *lane), asio::detached);
  }
}

}  // namespace

struct DelayProxy::Runtime {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  tcp::endpoint target;
  Clock::duration delay{};
  std::vector<std::weak_ptr<Link>> links;  // loop thread only
  std::optional<DelayProxy::Cut> cut;      // loop thread only
  std::atomic<std::uint64_t> accepted{0};
  std::thread thread;
};

DelayProxy::DelayProxy(std::string targetHost, std::uint16_t targetPort, std::chrono::milliseconds oneWayDelay,
                       std::uint16_t listenPort)
    : runtime_(std::make_unique<Runtime>()) {
  Runtime& rt = *runtime_;
  error_code error;
  const asio::ip::address targetAddress = asio::ip::make_address(targetHost, error);
  if (error) throw std::invalid_argument("delay proxy: not a numeric address: " + targetHost);
  rt.target = tcp::endpoint(targetAddress, targetPort);
  rt.delay = oneWayDelay;

  const tcp::endpoint listen(asio::ip::make_address_v4("127.0.0.1"), listenPort);
  rt.acceptor.open(listen.protocol(), error);
  if (!error) rt.acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) rt.acceptor.bind(listen, error);
  if (!error) rt.acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    throw std::runtime_error("delay proxy: cannot listen on 127.0.0.1:" + std::to_string(listenPort) + ": " +
                             error.message());
  }
  port_ = rt.acceptor.local_endpoint().port();

  asio::co_spawn(
      rt.io,
      [](Runtime* runtime) -> asio::awaitable<void> {
        asio::steady_timer pause(runtime->io);
        for (;;) {
          auto [error, socket] = co_await runtime->acceptor.async_accept(kAwait);
          if (!runtime->acceptor.is_open()) co_return;
          if (error) {
            // Out of descriptors, say: try again shortly rather than spin.
            pause.expires_after(std::chrono::milliseconds(10));
            co_await pause.async_wait(kAwait);
            continue;
          }
          runtime->accepted.fetch_add(1);
          if (runtime->cut == DelayProxy::Cut::reset) {
            error_code ignored;
            socket.close(ignored);
            continue;
          }
          auto link = std::make_shared<Link>(std::move(socket), runtime->delay);
          link->blackholed = runtime->cut == DelayProxy::Cut::blackhole;
          std::erase_if(runtime->links, [](const std::weak_ptr<Link>& weak) { return weak.expired(); });
          runtime->links.push_back(link);
          asio::co_spawn(runtime->io, serve(link, runtime->target, runtime->delay), asio::detached);
        }
      }(&rt),
      asio::detached);
  rt.thread = std::thread([&rt] {
    for (;;) {
      try {
        rt.io.run();
        return;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "delay proxy: %s\n", e.what());
      }
    }
  });
}

DelayProxy::~DelayProxy() {
  Runtime& rt = *runtime_;
  asio::post(rt.io, [&rt] {
    error_code ignored;
    rt.acceptor.close(ignored);
    for (const std::weak_ptr<Link>& weak : rt.links) {
      if (const std::shared_ptr<Link> link = weak.lock()) link->close();
    }
  });
  // With the listener and every connection closed the loop runs out of work.
  rt.thread.join();
}

std::uint64_t DelayProxy::accepted() const { return runtime_->accepted.load(); }

void DelayProxy::cut(Cut how) {
  Runtime& rt = *runtime_;
  std::promise<void> done;
  asio::post(rt.io, [&rt, &done, how] {
    rt.cut = how;
    for (const std::weak_ptr<Link>& weak : rt.links) {
      const std::shared_ptr<Link> link = weak.lock();
      if (!link) continue;
      if (how == Cut::reset) {
        link->close();
      } else {
        link->blackholed = true;
      }
    }
    done.set_value();
  });
  done.get_future().wait();
}

void DelayProxy::restore() {
  Runtime& rt = *runtime_;
  std::promise<void> done;
  asio::post(rt.io, [&rt, &done] {
    rt.cut.reset();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace pyx::test

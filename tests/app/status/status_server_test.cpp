// The status server over real loopback HTTP against a fake model: the page,
// /healthz, /metrics, who may POST /start, the live update stream and its
// coalescing, and the limits that keep bad clients from holding resources.
#include "app/status/status_server.h"

#include <gtest/gtest.h>

#include <functional>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "app/build_version.h"
#include "app/status/http_address.h"
#include "app/status/status_fake_app_view.h"
#include "app/status/status_json.h"
#include "app/status/status_metrics.h"
#include "support/run_loop.h"
#include "core/base/log_priority.h"

namespace pyx {
namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A whole GET for the update stream, ended by its blank line and without "Connection: close", so
// the server keeps the connection open and goes on sending events until it stops or drops the
// viewer.
const std::string kEventsRequest =
    "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";

// A raw client connection: what it sends is bytes, what it reads is kept.
// Also a viewer of "/events", reading the stream's events one at a time.
class Client {
 public:
  // The socket stays unopened here; connect() or shrinkReceiveBuffer() opens it, so a Client can
  // be built before the server has a port.
  explicit Client(asio::any_io_executor executor) : socket_(std::move(executor)) {}

  // Only IPv4 loopback is tried; with use_awaitable a refused connect throws out of the coroutine,
  // so a test that reaches this expects the server to be listening.
  asio::awaitable<void> connect(std::uint16_t port) {
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    co_await socket_.async_connect(endpoint, asio::use_awaitable);
  }

  // Errors are left for the reads to show.
  asio::awaitable<void> send(std::string bytes) {
    // The error is caught rather than thrown because a refused or capped connection may be closed
    // by the server while the bytes are still going out; the next read then returns what did
    // arrive.
    boost::system::error_code error;
    co_await asio::async_write(socket_, asio::buffer(bytes),
                               asio::redirect_error(asio::use_awaitable, error));
  }

  // Sends the request but reads nothing: callers follow with head() and then nextEvent(), which
  // take their bytes from the same received_ buffer in that order.
  asio::awaitable<void> openEvents(std::uint16_t port) {
    co_await connect(port);
    co_await send(kEventsRequest);
  }

  // Everything still to come until the server closes.
  asio::awaitable<std::string> readToEnd() {
    // Each readMore() appends to received_ and reports false on the first error, end of stream
    // included, so this returns only once the server closes or resets the connection.
    for (;;) {
      const bool more = co_await readMore();
      if (!more) break;
    }
    // A moved-from string is valid but unspecified, so it is cleared to leave received_ empty for
    // any later read on this Client.
    std::string all = std::move(received_);
    received_.clear();
    co_return all;
  }

  // The head of the response, once it is in (what came, if it never does).
  asio::awaitable<std::string> head() {
    // The whole buffer is searched again after each chunk, since the four-byte terminator may be
    // split across two reads.
    while (received_.find("\r\n\r\n") == std::string::npos) {
      const bool more = co_await readMore();
      if (!more) {
        std::string all = std::move(received_);
        received_.clear();
        co_return all;
      }
    }
    // The head runs to just past the blank line; for "HTTP/1.1 200 OK\r\n\r\ndata: x" the
    // terminator is at 15, end is 19, and "data: x" stays in received_ for nextEvent().
    const std::size_t end = received_.find("\r\n\r\n") + 4;
    std::string text = received_.substr(0, end);
    received_.erase(0, end);
    co_return text;
  }

  // The data of the next event, after head(); none once the server closed.
  asio::awaitable<std::optional<std::string>> nextEvent() {
    // Events are blocks ended by an empty line. The block keeps its first newline (end + 1) so the
    // search for the end of the data line always finds one; for "data: {}\n\n" end is 8, the block
    // is "data: {}\n", and the value taken is 8 - 0 - 6 = 2 characters, "{}". Only the first data
    // line of a block is returned.
    for (;;) {
      const std::size_t end = received_.find("\n\n");
      if (end != std::string::npos) {
        const std::string block = received_.substr(0, end + 1);
        // Both newlines are removed, so the next search starts at the following block.
        received_.erase(0, end + 2);
        const std::size_t data = block.find("data: ");
        if (data != std::string::npos) co_return block.substr(data + 6, block.find('\n', data) - data - 6);
        // A block with no "data: " line carries no snapshot and is skipped without returning.
        continue;  // a retry hint or keep-alive comment alone
      }
      // Reached only when no complete block is buffered; a closed server ends the stream with no
      // value even if a partial block is left over.
      const bool more = co_await readMore();
      if (!more) co_return std::nullopt;
    }
  }

  // The server sees the connection end, which is how the cap tests free a viewer's or a
  // connection's place.
  void close() { socket_.close(); }

  // A receive buffer too small to take much: a client that stops reading
  // then holds up the server's writes soon.
  void shrinkReceiveBuffer() {
    // The socket is opened here so the option is set before async_connect, which uses an already
    // open socket as it is; the kernel may round the requested size.
    socket_.open(tcp::v4());
    socket_.set_option(asio::socket_base::receive_buffer_size(4096));
  }

 private:
  // Reads at most one 4096-byte chunk per call and appends whatever arrived, even on the call that
  // reports the error, so no byte before the close is lost.
  asio::awaitable<bool> readMore() {
    char chunk[4096];
    boost::system::error_code error;
    const std::size_t n = co_await socket_.async_read_some(asio::buffer(chunk),
                                                           asio::redirect_error(asio::use_awaitable, error));
    received_.append(chunk, n);
    // Any error, end of stream or reset alike, means no more data; callers do not tell the two
    // apart.
    co_return !error;
  }

  // One connection per Client, IPv4 loopback only.
  tcp::socket socket_;
  // Bytes read but not yet handed out by head(), nextEvent() or readToEnd().
  std::string received_;
};

// One request on a fresh connection, parsed by Beast so the response ends where its own framing
// says; any connect, write or read error throws, so this suits only requests the server answers.
asio::awaitable<Response> fetch(std::uint16_t port, Request request) {
  tcp::socket socket(co_await asio::this_coro::executor);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  co_await socket.async_connect(endpoint, asio::use_awaitable);
  // Sets the body's framing headers from the (usually empty) body before it is written.
  request.prepare_payload();
  co_await http::async_write(socket, request, asio::use_awaitable);
  // The buffer dies with the coroutine, so bytes after the first response are never looked at.
  beast::flat_buffer buffer;
  Response response;
  co_await http::async_read(socket, buffer, response, asio::use_awaitable);
  co_return response;
}

// Sends `bytes` and returns everything the server sends until it closes.
asio::awaitable<std::string> exchange(std::uint16_t port, std::string bytes) {
  // The raw Client is used so the bytes go out exactly as given, malformed or ambiguous framing
  // included; readToEnd() makes this finish only when the server closes, so every request ends
  // with "Connection: close", is refused, or times out.
  Client client(co_await asio::this_coro::executor);
  co_await client.connect(port);
  co_await client.send(std::move(bytes));
  co_return co_await client.readToEnd();
}

// Unlike fetch(), a failed connect is returned as false instead of thrown, for checking that a
// stopped server no longer listens.
asio::awaitable<bool> canConnect(std::uint16_t port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  boost::system::error_code error;
  co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, error));
  co_return !error;
}

// Whether a new viewer is let in (200) rather than turned away (503);
// tried again for a while, since the server notices a departed viewer only
// as its loop gets to it.
asio::awaitable<bool> viewerGetsIn(std::uint16_t port) {
  // Up to 500 tries 20 ms apart, about ten seconds of pauses; each try's Client is destroyed at
  // the end of its iteration, closing that connection so it does not take a place itself.
  for (int attempt = 0; attempt < 500; ++attempt) {
    Client viewer(co_await asio::this_coro::executor);
    co_await viewer.openEvents(port);
    const std::string head = co_await viewer.head();
    // A 200 head means the place was free; the viewer closes when the coroutine returns, leaving
    // the place free again.
    if (head.starts_with("HTTP/1.1 200")) co_return true;
    asio::steady_timer pause(co_await asio::this_coro::executor, 20ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return false;
}

// Members are destroyed in reverse order, so server_ goes before app and io, which the server
// refers to while it exists.
class StatusServerTest : public testing::Test {
 protected:
  // Port 0 lets the system pick a free port, read back into port; the log keeps each line without
  // its priority prefix so tests compare plain text.
  void startServer(StatusServerLimits limits = {}, std::vector<std::string> hostNames = {}) {
    auto server = StatusServer::listen(
        io.get_executor(), "127.0.0.1:0", app, [this](std::string_view line) { log.emplace_back(splitPriority(line).text); },
        limits, std::move(hostNames));
    // On failure the server's error text is printed and startServer returns early, leaving server_
    // empty.
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    port = server_->port();
  }

  // Host defaults to the server's own address and port; a "Host" entry replaces it, and every
  // other entry is inserted, so a name given twice (as in "origin sent twice") goes out as two
  // fields.
  Request request(http::verb method, std::string target, const Headers& headers = {}) {
    Request r(method, target, 11);
    r.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    for (const auto& [name, value] : headers) {
      if (name == "Host") r.erase(http::field::host);
      r.insert(name, value);
    }
    return r;
  }

  // A single GET on a new connection, run on io until its response is read.
  Response get(std::string target) {
    return complete(io, fetch(port, request(http::verb::get, std::move(target))));
  }

  // Server, fake model and clients all run on this one loop, driven by complete() and the other
  // helpers.
  asio::io_context io;
  test::FakeAppView app;
  std::vector<std::string> log;
  std::unique_ptr<StatusServer> server_;
  // Filled by startServer(); 0 until then.
  std::uint16_t port = 0;
};

TEST_F(StatusServerTest, ServesTheSelfContainedPageAndAnnouncesItsAddress) {
  startServer();
  // The URL is built from the listen address and the port actually bound, not the 0 that was asked
  // for.
  EXPECT_EQ(server_->url(), "http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(log.empty());
  // The first line logged announces that same URL.
  EXPECT_EQ(log.front(), "PYXHTTP status page at " + server_->url());

  const Response page = get("/");
  EXPECT_EQ(page.result(), http::status::ok);
  EXPECT_EQ(page[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_NE(page["Content-Security-Policy"].find("frame-ancestors 'none'"), std::string::npos);
  const std::string& html = page.body();
  EXPECT_NE(html.find("<title>PYX - Bridge</title>"), std::string::npos);
  EXPECT_NE(html.find("Start Bridge"), std::string::npos);
  // Nothing is fetched from elsewhere, and no value is ever parsed as markup.
  EXPECT_EQ(html.find("://"), std::string::npos);
  EXPECT_EQ(html.find("innerHTML"), std::string::npos);

  EXPECT_EQ(get("/nowhere").result(), http::status::not_found);
  // The query string does not change which resource answers.
  EXPECT_EQ(get("/?reload=1").result(), http::status::ok);
  const Response notAllowed = complete(io, fetch(port, request(http::verb::delete_, "/")));
  EXPECT_EQ(notAllowed.result(), http::status::method_not_allowed);
  // The Allow header lists what "/" does accept.
  EXPECT_EQ(notAllowed[http::field::allow], "GET, HEAD");

  // Kept-alive connections answer requests in turn.
  const std::string both =
      complete(io, exchange(port,
                            "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                            "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  // /healthz answers 503 because the fake model starts stopped; both answers arrive on one
  // connection, the second closing it, which lets exchange() return.
  EXPECT_NE(both.find("HTTP/1.1 503"), std::string::npos);
  EXPECT_NE(both.find("pyx_uptime_seconds"), std::string::npos);
}

// Healthy only while running, connected, with the active feed working and
// records arriving; each problem named in words.
TEST_F(StatusServerTest, HealthzNamesWhatKeepsTheBridgeFromItsJob) {
  startServer();
  struct Case {
    std::string name;
    std::function<void(AppState&)> set;
    http::status expected;
    std::string problems;
  };
  // Every case starts from this healthy state and changes one thing, so each expected list names a
  // single problem.
  const auto healthy = [](AppState& s) {
    s.running = true;
    s.connected = true;
    s.activeSource = ActiveSource::backup;
    s.lastError.reset();
    s.feedQuiet = false;
  };
  // Expected statuses and problem arrays, the array matched as the exact JSON text after
  // "problems":.
  const std::vector<Case> cases = {
      {"healthy", [](AppState&) {}, http::status::ok, "[]"},
      {"stopped", [](AppState& s) { s.running = false; }, http::status::service_unavailable,
       R"(["the bridge is stopped"])"},
      {"broker away", [](AppState& s) { s.connected = false; }, http::status::service_unavailable,
       R"(["the broker is not connected: messages are only buffered"])"},
      {"active feed failing", [](AppState& s) { s.lastError = "530 Login incorrect"; },
       http::status::service_unavailable, R"(["the active feed fails: 530 Login incorrect"])"},
      {"backup failing while the primary is active",
       [](AppState& s) {
         // A lastError while the primary is active still gives 200 and an empty list, unlike the
         // same error with the backup active.
         s.lastError = "530 Login incorrect";
         s.activeSource = ActiveSource::primary;
       },
       http::status::ok, "[]"},
      {"quiet", [](AppState& s) { s.feedQuiet = true; }, http::status::service_unavailable,
       R"(["no record has arrived for too long"])"},
  };
  // update() resets to healthy before each case, so no change carries over into the next one.
  for (const Case& c : cases) {
    app.update([&](AppState& s) {
      healthy(s);
      c.set(s);
    });
    const Response health = get("/healthz");
    EXPECT_EQ(health.result(), c.expected) << c.name;
    EXPECT_EQ(health[http::field::content_type], "application/json");
    // The problems are compared as the raw JSON array, so their order and wording are part of what
    // is checked.
    EXPECT_NE(health.body().find("\"problems\":" + c.problems), std::string::npos) << c.name << ": " << health.body();
  }
}

TEST_F(StatusServerTest, MetricsInPrometheusTextFormat) {
  startServer();
  // Every field /metrics reports gets a distinct value, so a line that took the wrong field would
  // show it.
  app.update([](AppState& s) {
    s.running = true;
    s.connected = true;
    s.activeSource = ActiveSource::backup;
    s.totalPublished = 12345;
    s.recordsAccepted = 9000;
    s.resultsWithheld = 12;
    s.delivery = {.handedOver = 12300,
                  .failed = 40,
                  .badTopic = 5,
                  .unconfirmed = 2,
                  .confirmed = 12200,
                  .overflowDropped = 7,
                  .outboxMessages = 30,
                  .outboxBytes = 4096};
    s.msgPerSec = 12.5;
    s.deliveredPerSec = 11.75;
    s.feedErrors = 3;
    s.primaryErrors = 1;
    s.backupErrors = 2;
    s.failovers = 4;
    s.brokerReconnections = 6;
    s.lastRecordUnixSeconds = 1700000000;
    s.uptimeSeconds = 3600;
  });
  const Response metrics = get("/metrics");
  EXPECT_EQ(metrics.result(), http::status::ok);
  EXPECT_EQ(metrics[http::field::content_type], "text/plain; version=0.0.4; charset=utf-8");
  // The whole body is compared byte for byte: series order, HELP texts and label order are all
  // fixed.
  EXPECT_EQ(
      metrics.body(),
      "# HELP pyx_bridge_running Whether the bridge is running (1) or stopped (0).\n"
      "# TYPE pyx_bridge_running gauge\n"
      "pyx_bridge_running 1\n"
      "# HELP pyx_mqtt_connected Whether the broker connection is live (1) or not (0).\n"
      "# TYPE pyx_mqtt_connected gauge\n"
      "pyx_mqtt_connected 1\n"
      "# HELP pyx_active_source The feed the bridge publishes from: 1 for the active one, 0 for the other.\n"
      "# TYPE pyx_active_source gauge\n"
      "pyx_active_source{source=\"primary\"} 0\n"
      "pyx_active_source{source=\"backup\"} 1\n"
      "# HELP pyx_messages_published_total Messages published since the bridge last started; starts again "
      "from 0 at every start.\n"
      "# TYPE pyx_messages_published_total counter\n"
      "pyx_messages_published_total 12345\n"
      "# HELP pyx_records_accepted_total Records taken from the active feed since the bridge last started.\n"
      "# TYPE pyx_records_accepted_total counter\n"
      "pyx_records_accepted_total 9000\n"
      "# HELP pyx_results_withheld_total Classification rows held back as unchanged since the bridge last "
      "started.\n"
      "# TYPE pyx_results_withheld_total counter\n"
      "pyx_results_withheld_total 12\n"
      "# HELP pyx_messages_handed_over_total Messages of every kind the broker client wrote (QoS 0) or had "
      "acknowledged (QoS 1) since the bridge last started.\n"
      "# TYPE pyx_messages_handed_over_total counter\n"
      "pyx_messages_handed_over_total 12300\n"
      "# HELP pyx_messages_confirmed_total Messages the broker is known to have: acknowledged (QoS 1), or "
      "written (QoS 0) before an acknowledgement or a clean close on the same connection, since the bridge last "
      "started.\n"
      "# TYPE pyx_messages_confirmed_total counter\n"
      "pyx_messages_confirmed_total 12200\n"
      "# HELP pyx_messages_dropped_total Messages of every kind the broker client gave up since the bridge last "
      "started: publish_failed when the client library refused or abandoned one on a live connection, "
      "bad_topic for names a broker refuses, outbox_overflow for the oldest waiting ones when the outbox was "
      "full.\n"
      "# TYPE pyx_messages_dropped_total counter\n"
      "pyx_messages_dropped_total{reason=\"publish_failed\"} 40\n"
      "pyx_messages_dropped_total{reason=\"bad_topic\"} 5\n"
      "pyx_messages_dropped_total{reason=\"outbox_overflow\"} 7\n"
      "# HELP pyx_outbox_messages Messages in the broker client's outbox now: waiting for the broker, or sent "
      "and not yet confirmed.\n"
      "# TYPE pyx_outbox_messages gauge\n"
      "pyx_outbox_messages 30\n"
      "# HELP pyx_outbox_bytes Bytes the outbox holds now, counted against mqtt_outbox_bytes.\n"
      "# TYPE pyx_outbox_bytes gauge\n"
      "pyx_outbox_bytes 4096\n"
      "# HELP pyx_messages_unconfirmed_total Of the messages handed over, those written at QoS 0 on a connection "
      "that died before a later acknowledgement showed the broker had read them (each sent again), since the bridge "
      "last started.\n"
      "# TYPE pyx_messages_unconfirmed_total counter\n"
      "pyx_messages_unconfirmed_total 2\n"
      "# HELP pyx_messages_per_second Messages published per second over the last refresh period.\n"
      "# TYPE pyx_messages_per_second gauge\n"
      "pyx_messages_per_second 12.5\n"
      "# HELP pyx_messages_delivered_per_second Messages the broker client wrote (QoS 0) or had acknowledged "
      "(QoS 1) per second over the last refresh period; 0 while the broker is away.\n"
      "# TYPE pyx_messages_delivered_per_second gauge\n"
      "pyx_messages_delivered_per_second 11.75\n"
      "# HELP pyx_feed_errors_total Feed errors since the program launched: Kafka client errors (primary) and "
      "failed poll steps (backup).\n"
      "# TYPE pyx_feed_errors_total counter\n"
      "pyx_feed_errors_total{feed=\"primary\"} 1\n"
      "pyx_feed_errors_total{feed=\"backup\"} 2\n"
      "# HELP pyx_failovers_total Changes of the active feed (to the backup and back) since the program "
      "launched.\n"
      "# TYPE pyx_failovers_total counter\n"
      "pyx_failovers_total 4\n"
      "# HELP pyx_broker_reconnections_total Broker connections regained after one was lost, since the program "
      "launched.\n"
      "# TYPE pyx_broker_reconnections_total counter\n"
      "pyx_broker_reconnections_total 6\n"
      "# HELP pyx_last_record_timestamp_seconds When the active feed last gave a record, in Unix seconds; no "
      "sample before the first one.\n"
      "# TYPE pyx_last_record_timestamp_seconds gauge\n"
      "pyx_last_record_timestamp_seconds 1700000000\n"
      "# HELP pyx_uptime_seconds Seconds since the program launched.\n"
      "# TYPE pyx_uptime_seconds gauge\n"
      "pyx_uptime_seconds 3600\n"
      "# HELP pyx_build_info Always 1; the version the program was built as, in its label.\n"
      "# TYPE pyx_build_info gauge\n"
      "pyx_build_info{version=\"" +
          std::string(buildVersion()) + "\"} 1\n");

  // Rates the format must still read.
  const std::vector<std::pair<double, std::string>> rates = {
      {0, "0"},
      {0.1, "0.1"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
  };
  // metricsText() is called directly on a fresh AppState; NaN and infinity must come out as the
  // Prometheus text format spells them, "NaN" and "+Inf".
  for (const auto& [rate, text] : rates) {
    AppState state;
    state.msgPerSec = rate;
    EXPECT_NE(metricsText(state).find("\npyx_messages_per_second " + text + "\n"), std::string::npos) << text;
  }
}

TEST_F(StatusServerTest, StartIsRefusedToCrossSiteRequests) {
  startServer();
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  // Port plus one, wrapping to 1 at 65535, always differs from the server's own port and stays in
  // range.
  const std::string otherPort = "http://127.0.0.1:" + std::to_string(port == 65535 ? 1 : port + 1);
  const std::string p = std::to_string(port);
  struct Case {
    std::string name;
    Headers headers;
    bool allowed;
  };
  // Only requests with no Origin and no Sec-Fetch-Site, or an origin matching the Host exactly in
  // scheme, host (letter case aside) and port, are let through; a single disqualifying header
  // refuses the request.
  const std::vector<Case> cases = {
      {"curl on the device (neither header)", {}, true},
      {"the page itself", {{"Origin", own}, {"Sec-Fetch-Site", "same-origin"}}, true},
      {"the page opened as localhost",
       {{"Host", "localhost:" + std::to_string(port)},
        {"Origin", "http://localhost:" + std::to_string(port)}},
       true},
      {"host letters in another case", {{"Origin", "http://LOCALHOST:" + p}, {"Host", "localhost:" + p}}, true},
      {"lookalike host", {{"Origin", own + ".evil.example"}}, false},
      {"another site", {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}}, false},
      {"another port", {{"Origin", otherPort}}, false},
      {"https", {{"Origin", "https://127.0.0.1:" + std::to_string(port)}}, false},
      {"opaque origin", {{"Origin", "null"}}, false},
      {"user info in the origin",
       {{"Origin", "http://evil.example@127.0.0.1:" + std::to_string(port)}},
       false},
      {"Sec-Fetch-Site alone, cross-site", {{"Sec-Fetch-Site", "cross-site"}}, false},
      {"Sec-Fetch-Site same-site", {{"Origin", own}, {"Sec-Fetch-Site", "same-site"}}, false},
      {"Sec-Fetch-Site none", {{"Sec-Fetch-Site", "none"}}, false},
      {"own origin but cross-site fetch", {{"Origin", own}, {"Sec-Fetch-Site", "cross-site"}}, false},
      {"origin sent twice", {{"Origin", own}, {"Origin", "http://evil.example"}}, false},
  };
  // Each case sets running to false first, so an allowed POST flips it and a refused one leaves it
  // false.
  for (const Case& c : cases) {
    app.update([](AppState& s) { s.running = false; });
    const int startsBefore = app.starts();
    const Response answer = complete(io, fetch(port, request(http::verb::post, "/start", c.headers)));
    EXPECT_EQ(answer.result(), c.allowed ? http::status::ok : http::status::forbidden) << c.name;
    // starts() counts calls to start(), so a refused request must not reach the model at all.
    EXPECT_EQ(app.starts() - startsBefore, c.allowed ? 1 : 0) << c.name;
    EXPECT_EQ(app.state().running, c.allowed) << c.name;
  }

  app.update([](AppState& s) { s.running = false; });
  // A GET on /start is refused by method and must not start the bridge.
  EXPECT_EQ(get("/start").result(), http::status::method_not_allowed);
  EXPECT_FALSE(app.state().running);
}

TEST_F(StatusServerTest, EventsPushTheLatestSnapshotAfterChanges) {
  startServer();
  // Set before the viewer connects, so the first event already carries it.
  app.update([](AppState& s) {
    s.statusLine = "connecting to 127.0.0.1:1883";
    s.deliveredPerSec = 2.5;
  });
  Client viewer(io.get_executor());
  complete(io, viewer.openEvents(port));
  const std::string head = complete(io, viewer.head());
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
  // The first event is the full snapshot: keys sorted, counts as strings, "/" escaped as "\/", and
  // the rate taken from deliveredPerSec, 2.5 showing as "2 msg\/s".
  EXPECT_EQ(
      complete(io, viewer.nextEvent()),
      "{\"activeFeed\":\"Kafka (primary)\",\"autoStart\":false,\"buffered\":\"0\",\"connected\":false,"
      "\"connection\":\"Idle\",\"connectionLevel\":\"off\",\"handedToClient\":\"0\",\"lastRecord\":\"\u2014\","
      "\"published\":\"0\",\"rate\":\"2 msg\\/s\",\"running\":false,"
      "\"statusLine\":\"connecting to 127.0.0.1:1883\"}");

  // The record holds markup; the snapshot carries it as plain text with only "/" escaped, and the
  // page never parses values as HTML.
  app.update([](AppState& s) {
    s.running = true;
    s.connected = true;
    s.lastRecord = "pass #7 <b>lap 12</b>";
  });
  // The second event follows the change without any request from the viewer.
  EXPECT_EQ(complete(io, viewer.nextEvent()),
            "{\"activeFeed\":\"Kafka (primary)\",\"autoStart\":false,\"buffered\":\"0\",\"connected\":true,"
            "\"connection\":\"Connected\",\"connectionLevel\":\"ok\",\"handedToClient\":\"0\","
            "\"lastRecord\":\"pass #7 <b>lap 12<\\/b>\",\"published\":\"0\",\"rate\":\"2 "
            "msg\\/s\",\"running\":true,"
            "\"statusLine\":\"connecting to 127.0.0.1:1883\"}");

  // Changes made faster than the viewer reads come as one snapshot with the
  // latest values, not as a queue.
  for (int i = 1; i <= 100; ++i) app.update([i](AppState& s) { s.delivery.handedOver = i; });
  // All 100 updates ran before the loop turned, so the one event read holds handedOver 100, which
  // the snapshot shows under "published".
  const std::optional<std::string> latest = complete(io, viewer.nextEvent());
  ASSERT_TRUE(latest);
  EXPECT_NE(latest->find("\"published\":\"100\""), std::string::npos) << *latest;
}

TEST_F(StatusServerTest, StopClosesViewersAndStopsWatchingTheModel) {
  startServer();
  // The server watches the model once, from listen() on, not once per viewer.
  EXPECT_EQ(app.watcherCount(), 1u);
  Client viewer(io.get_executor());
  complete(io, viewer.openEvents(port));
  complete(io, viewer.head());
  // A first event read means the viewer is fully registered before stop().
  ASSERT_TRUE(complete(io, viewer.nextEvent()));

  server_->stop();
  // stop() alone removes the server's watcher, before the server object is destroyed.
  EXPECT_EQ(app.watcherCount(), 0u);
  // Returns only because the server closed the stream.
  complete(io, viewer.readToEnd());  // ends: the server closed the stream
  // The listening socket is closed too, so a new connect is refused.
  EXPECT_FALSE(complete(io, canConnect(port)));

  // The model may change after the server is gone.
  server_.reset();
  // With the watcher gone, no change reaches the destroyed server.
  app.update([](AppState& s) { s.totalPublished = 1; });
  // The loop's pending work, run afterwards, must finish.
  EXPECT_TRUE(drain(io));
}

TEST_F(StatusServerTest, OversizedOrMalformedRequestsAreRefused) {
  StatusServerLimits limits;
  // The 2000-byte X-Pad below exceeds this 1024-byte header limit.
  limits.maxHeaderBytes = 1024;
  // A declared length of 100000 exceeds 16 bytes, so the refusal comes from the header alone, with
  // only 5000 body bytes sent.
  limits.maxBodyBytes = 16;
  startServer(limits);
  struct Case {
    std::string name;
    std::string bytes;
    std::string statusLine;
  };
  // A target without a leading "/" is answered 404 rather than 400.
  const std::vector<Case> cases = {
      {"header too large", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(2000, 'x') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"body too large",
       "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'x'),
       "HTTP/1.1 413"},
      {"not HTTP", "HELLO\r\n\r\n", "HTTP/1.1 400"},
      {"bad target", "GET nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 404"},
  };
  for (const Case& c : cases) {
    const std::string answer = complete(io, exchange(port, c.bytes));
    EXPECT_TRUE(answer.starts_with(c.statusLine)) << c.name << ": " << answer.substr(0, 40);
  }
  // The refused POST never reached the model.
  EXPECT_EQ(app.starts(), 0);
}

// Status lines: "HTTP/1." at the start of a line (a body may mention it too).
std::size_t responseCount(std::string_view reply) {
  // Counts status lines only where they start a line: "HTTP/1.1 421 …\r\n\r\nHTTP/1.1 200" counts
  // 2, while a body mentioning "HTTP/1.1" mid-line adds nothing.
  std::size_t count = 0;
  for (std::size_t at = reply.find("HTTP/1."); at != std::string_view::npos; at = reply.find("HTTP/1.", at + 1)) {
    if (at == 0 || reply[at - 1] == '\n') ++count;
  }
  return count;
}

// A foreign Host (a rebinding page's own name) is refused however convincing
// its other headers, and so is framing another reader could take for a
// different split; either way the connection closes, so bytes after the
// request are never served as a request of their own.
TEST_F(StatusServerTest, ForeignHostsAndAmbiguousFramingAreRefusedAndClosed) {
  // "bridge.local" is added to the Host names the server accepts, beside its own address and
  // localhost.
  startServer({}, {"bridge.local"});
  const std::string p = std::to_string(port);
  // Port plus one, wrapping to 1 at 65535, as in the cross-site test.
  const std::string otherPort = std::to_string(port == 65535 ? 1 : port + 1);
  // Appended after a request: if the server went on reading, its answer would show up as a second
  // status line.
  const std::string next = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // Accepted POSTs also carry "Connection: close", so exchange() ends for them too.
  const auto post = [](std::string head) {
    return "POST /start HTTP/1.1\r\n" + head + "Connection: close\r\n\r\n";
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::string statusLine;
    bool starts;
  };
  // Host mismatches get 421, a missing or doubled Host and any unclear Transfer-Encoding or length
  // framing get 400; the last four cases show the same server accepting well-formed requests.
  const std::vector<Case> cases = {
      {"rebinding page posting with its own origin",
       post("Host: evil.example:" + p + "\r\nOrigin: http://evil.example:" + p +
            "\r\nSec-Fetch-Site: same-origin\r\n") + next,
       "HTTP/1.1 421", false},
      {"foreign host reading the page", "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n" + next, "HTTP/1.1 421",
       false},
      {"own address, another port", "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:" + otherPort + "\r\n\r\n" + next,
       "HTTP/1.1 421", false},
      {"IPv6 loopback on an IPv4 server", "GET / HTTP/1.1\r\nHost: [::1]:" + p + "\r\n\r\n", "HTTP/1.1 421",
       false},
      {"lookalike", "GET / HTTP/1.1\r\nHost: localhost.evil.example\r\n\r\n", "HTTP/1.1 421", false},
      // A refused HEAD gets no body either: a client would read the text as
      // the start of the next answer.
      {"HEAD from a foreign host", "HEAD / HTTP/1.1\r\nHost: 1*7.0.0.1\r\n\r\n" + next, "HTTP/1.1 421", false},
      {"empty host", "GET / HTTP/1.1\r\nHost: \r\n\r\n", "HTTP/1.1 421", false},
      {"no host", "GET / HTTP/1.1\r\n\r\n" + next, "HTTP/1.1 400", false},
      {"host twice", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", "HTTP/1.1 400",
       false},
      {"unknown coding before chunked, with a zero length",
       post("Host: 127.0.0.1\r\nTransfer-Encoding: gzip, chunked, identity\r\nContent-Length: 0\r\n") + next,
       "HTTP/1.1 400", false},
      {"chunked and a length", post("Host: 127.0.0.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n") +
                                   "0\r\n\r\n" + next,
       "HTTP/1.1 400", false},
      {"transfer encoding twice",
       post("Host: 127.0.0.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n") + "0\r\n\r\n",
       "HTTP/1.1 400", false},
      {"identity alone", post("Host: 127.0.0.1\r\nTransfer-Encoding: identity\r\n") + next, "HTTP/1.1 400",
       false},
      {"chunked from an HTTP/1.0 client",
       "POST /start HTTP/1.0\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400", false},
      // The same server answers what it should.
      {"chunked alone", post("Host: 127.0.0.1\r\nTransfer-Encoding: Chunked\r\n") + "0\r\n\r\n",
       "HTTP/1.1 200", true},
      {"own address and port", post("Host: 127.0.0.1:" + p + "\r\n"), "HTTP/1.1 200", true},
      {"localhost in capitals", post("Host: LOCALHOST:" + p + "\r\n"), "HTTP/1.1 200", true},
      {"a configured name", post("Host: Bridge.Local:" + p + "\r\nOrigin: http://Bridge.Local:" + p + "\r\n"),
       "HTTP/1.1 200", true},
  };
  // running is reset before each case, so an accepted POST must start the model exactly once.
  for (const Case& c : cases) {
    app.update([](AppState& s) { s.running = false; });
    const int startsBefore = app.starts();
    const std::string answer = complete(io, exchange(port, c.bytes));
    EXPECT_TRUE(answer.starts_with(c.statusLine)) << c.name << ": " << answer.substr(0, 40);
    // Exactly one answer per case: refused requests close the connection before the appended
    // request is read.
    EXPECT_EQ(responseCount(answer), 1u) << c.name;
    // A refused HEAD must end at its blank line, with no body for a client to misread.
    if (c.bytes.starts_with("HEAD")) {
      EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << c.name << ": " << answer;
    }
    EXPECT_EQ(app.starts() - startsBefore, c.starts ? 1 : 0) << c.name;
  }
}

// HEAD gets what GET would, without the body: the next request on the same
// connection is then read from the right place.
TEST_F(StatusServerTest, HeadAnswersEveryGetResourceWithoutABody) {
  startServer();
  // The length a GET of "/" sends, which HEAD must announce unchanged.
  const std::string pageLength = std::to_string(get("/").body().size());
  struct Case {
    std::string target;
    std::string statusLine;
    std::string header;
  };
  // Each resource's HEAD gives the status line and a header its GET would give.
  const std::vector<Case> cases = {
      {"/", "HTTP/1.1 200", "Content-Length: " + pageLength + "\r\n"},
      {"/healthz", "HTTP/1.1 503", "Content-Type: application/json\r\n"},
      {"/metrics", "HTTP/1.1 200", "Content-Type: text/plain; version=0.0.4"},
      {"/events", "HTTP/1.1 200", "Content-Type: text/event-stream"},
      {"/start", "HTTP/1.1 405", "Allow: POST\r\n"},
      {"/nowhere", "HTTP/1.1 404", "Content-Length: 10\r\n"},
  };
  for (const Case& c : cases) {
    // "Connection: close" ends each exchange after its one answer.
    const std::string answer = complete(
        io, exchange(port, "HEAD " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(answer.starts_with(c.statusLine)) << c.target << ": " << answer.substr(0, 40);
    EXPECT_NE(answer.find(c.header), std::string::npos) << c.target << ": " << answer;
    // Ending at the blank line shows no body followed the head.
    EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << c.target << " sent a body";
  }
  const std::string both = complete(io, exchange(port,
                                                 "HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                                 "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  // The second answer begins right after HEAD's blank line only if HEAD sent no body.
  const std::size_t second = both.find("\r\n\r\n") + 4;
  EXPECT_TRUE(both.substr(second).starts_with("HTTP/1.1 503")) << both.substr(0, 200);
  // Neither the HEAD of /start nor the other requests started the model.
  EXPECT_EQ(app.starts(), 0);
}

TEST_F(StatusServerTest, IdleAndHalfSentRequestsAreClosed) {
  StatusServerLimits limits;
  // Connections that do not finish a request within 100 ms are closed.
  limits.requestTimeout = 100ms;
  startServer(limits);
  // Sends nothing, then a head without its blank line; in both cases the server closes without
  // sending a single byte.
  for (const std::string bytes : {"", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"}) {
    EXPECT_EQ(complete(io, exchange(port, bytes)), "") << bytes;
  }
}

TEST_F(StatusServerTest, ConnectionsAndViewersAreCapped) {
  StatusServerLimits limits;
  // Two connections in all, of which one may be an update viewer.
  limits.maxConnections = 2;
  limits.maxEventClients = 1;
  startServer(limits);

  Client first(io.get_executor());
  complete(io, first.openEvents(port));
  EXPECT_TRUE(complete(io, first.head()).starts_with("HTTP/1.1 200"));
  Client second(io.get_executor());
  // The second viewer is turned away while the first holds the only viewer place.
  complete(io, second.openEvents(port));
  EXPECT_TRUE(complete(io, second.head()).starts_with("HTTP/1.1 503"));
  // Waiting for the close of the refused viewer frees its connection before the next step.
  complete(io, second.readToEnd());

  // With the viewer and a kept-alive connection open, a third connection is
  // closed unanswered.
  Client kept(io.get_executor());
  // This kept-alive connection and the first viewer now fill both places.
  complete(io, kept.connect(port));
  complete(io, kept.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // 503 comes from the stopped model; the connection stays open since the request did not ask to
  // close.
  EXPECT_TRUE(complete(io, kept.head()).starts_with("HTTP/1.1 503"));
  // The third connection gets no answer at all, only a close.
  EXPECT_EQ(complete(io, exchange(port, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")), "");

  // Leaving frees both the connection and the viewer's place.
  kept.close();
  first.close();
  // Closing frees places only once the server notices, so viewerGetsIn() retries.
  EXPECT_TRUE(complete(io, viewerGetsIn(port)));
}

// A viewer that stops reading is dropped once an update has waited too long,
// and its place is free again; the loop goes on serving others meanwhile.
TEST_F(StatusServerTest, ViewerThatStopsReadingIsDropped) {
  StatusServerLimits limits;
  limits.maxEventClients = 1;
  // A viewer whose pending write does not finish within 200 ms is dropped.
  limits.writeTimeout = 200ms;
  startServer(limits);
  Client stuck(io.get_executor());
  // Shrunk before connecting, so the small buffer applies from the start.
  stuck.shrinkReceiveBuffer();
  complete(io, stuck.openEvents(port));
  complete(io, stuck.head());
  // The viewer reads its first event and then reads no more.
  ASSERT_TRUE(complete(io, stuck.nextEvent()));

  // More than the socket buffers hold, so the write cannot finish.
  app.update([](AppState& s) { s.lastRecord = std::string(8 << 20, 'x'); });
  // Answered while the stuck write waits; 503 only because the model is stopped.
  EXPECT_EQ(get("/healthz").result(), http::status::service_unavailable);
  // The viewer place comes free once the stalled write times out and the viewer is dropped.
  EXPECT_TRUE(complete(io, viewerGetsIn(port)));
}

TEST(StatusServerAddress, ListenAddressesAreParsedOrRefusedClearly) {
  struct Case {
    std::string text;
    std::optional<std::string> url;  // none: refused
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:8080", "http://127.0.0.1:8080/"},
      {"0.0.0.0:80", "http://0.0.0.0:80/"},
      {"[::1]:8080", "http://[::1]:8080/"},
      {"localhost:9000", "http://127.0.0.1:9000/"},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"127.0.0.1:80x", std::nullopt},
      {"::1:8080", std::nullopt},
      {"[127.0.0.1]:80", std::nullopt},
      {":8080", std::nullopt},
      {"example.com:8080", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto endpoint = parseListenEndpoint(c.text);
    ASSERT_EQ(endpoint.has_value(), c.url.has_value()) << c.text;
    if (endpoint) {
      EXPECT_EQ(httpUrl(*endpoint), *c.url) << c.text;
    } else {
      // Each refusal quotes the text it was given.
      EXPECT_NE(endpoint.error().find("\"" + c.text + "\""), std::string::npos) << endpoint.error();
    }
  }
}

TEST(StatusServerAddress, BusyPortIsAClearError) {
  asio::io_context io;
  test::FakeAppView app;
  const auto ignore = [](std::string_view) {};
  // Port 0 lets the system pick one, which the second listen then asks for by number.
  auto first = StatusServer::listen(io.get_executor(), "127.0.0.1:0", app, ignore);
  ASSERT_TRUE(first) << first.error();
  const std::string address = "127.0.0.1:" + std::to_string((*first)->port());
  auto second = StatusServer::listen(io.get_executor(), address, app, ignore);
  ASSERT_FALSE(second);
  // The error names the address that could not be used.
  EXPECT_NE(second.error().find("cannot listen on " + address), std::string::npos) << second.error();
  // Only the first server's watcher remains: a failed listen leaves none on the model.
  EXPECT_EQ(app.watcherCount(), 1u);

  // An IPv6 loopback address listens and shows its address in brackets in the URL.
  auto ipv6 = StatusServer::listen(io.get_executor(), "[::1]:0", app, ignore);
  ASSERT_TRUE(ipv6) << ipv6.error();
  EXPECT_TRUE((*ipv6)->url().starts_with("http://[::1]:"));
}

TEST(StatusSnapshot, ShowsValuesAsTheScreenDoes) {
  const std::vector<std::pair<double, std::string>> rates = {
      {0, "0 msg/s"}, {0.4, "0 msg/s"}, {12.6, "13 msg/s"}, {1234567.0, "1234567 msg/s"}};
  for (const auto& [rate, text] : rates) EXPECT_EQ(rateText(rate), text) << rate;
  EXPECT_EQ(activeFeedText(ActiveSource::primary), "Kafka (primary)");
  EXPECT_EQ(activeFeedText(ActiveSource::backup), "FTP (backup)");

  // One record with broken bytes must not blank the page.
  AppState state;
  // Counts go into the JSON as strings, so every digit survives; this one is 2^53 + 1.
  state.totalPublished = 9007199254740993;  // beyond what a JavaScript number holds exactly
  // Each invalid byte is replaced by U+FFFD, encoded \xef\xbf\xbd, instead of the snapshot
  // failing.
  state.lastRecord = "car 7 \xff\xfe lap";
  state.activeSource = ActiveSource::backup;
  // The second argument shows up as "autoStart"; totalPublished appears as "handedToClient", and
  // "statusLine" shows "idle" when none was set.
  EXPECT_EQ(statusSnapshotJson(state, true),
            "{\"activeFeed\":\"FTP (backup)\",\"autoStart\":true,\"buffered\":\"0\",\"connected\":false,"
            "\"connection\":\"Idle\",\"connectionLevel\":\"off\",\"handedToClient\":\"9007199254740993\","
            "\"lastRecord\":\"car 7 \xef\xbf\xbd\xef\xbf\xbd lap\",\"published\":\"0\","
            "\"rate\":\"0 msg\\/s\",\"running\":false,\"statusLine\":\"idle\"}");
}


// Model states and the snapshot fields the page renders from them: the
// indicator is green only while /healthz would answer 200, delivered counts
// stand apart from what was handed to the client, and the latest error keeps
// its feed and age after the feed recovered.
TEST(StatusSnapshot, ModelStatesShowAsTheirFields) {
  // Each case is applied on top of this healthy state, with 100 seconds of uptime.
  const auto healthy = [](AppState& s) {
    s.running = true;
    s.connected = true;
    s.activeSource = ActiveSource::backup;
    s.uptimeSeconds = 100;
  };
  struct Case {
    std::string name;
    std::function<void(AppState&)> set;
    std::vector<std::string> fields;  // each must appear in the snapshot
    std::vector<std::string> absent;
  };
  // In "broker away", "published" comes from handedOver (420) and "handedToClient" from
  // totalPublished (500), and the rate from deliveredPerSec (0) rather than msgPerSec; the error
  // age is uptime minus the error's uptime, 100 - 88 = 12, and 100 - 100 = 0 once recovered.
  const std::vector<Case> cases = {
      {"healthy", [](AppState&) {}, {R"("connection":"Connected")", R"("connectionLevel":"ok")"}, {"lastError"}},
      {"stopped", [](AppState& s) { s.running = false; }, {R"("connection":"Idle")", R"("connectionLevel":"off")"},
       {}},
      {"broker away",
       [](AppState& s) {
         s.connected = false;
         s.totalPublished = 500;
         s.delivery.handedOver = 420;
         s.delivery.outboxMessages = 80;
         s.msgPerSec = 25;
         s.deliveredPerSec = 0;
       },
       {R"("connection":"Not connected")", R"("connectionLevel":"warn")", R"("published":"420")",
        R"("handedToClient":"500")", R"("buffered":"80")", R"("rate":"0 msg\/s")"},
       {}},
      {"active backup failing",
       [](AppState& s) {
         s.lastError = "530 Login incorrect";
         s.latestError = "530 Login incorrect";
         s.latestErrorUptime = 88;
       },
       {R"("connection":"Feed failing")", R"("connectionLevel":"warn")", R"("lastError":"530 Login incorrect")",
        R"("lastErrorAge":12)", R"("lastErrorFeed":"backup")"},
       {}},
      {"quiet", [](AppState& s) { s.feedQuiet = true; }, {R"("connection":"No records")"}, {}},
      {"recovered: the error stays shown, the indicator green",
       [](AppState& s) {
         s.activeSource = ActiveSource::primary;
         s.latestError = "Broker: Unknown topic";
         s.latestErrorFeed = ActiveSource::primary;
         s.latestErrorUptime = 100;
       },
       {R"("connection":"Connected")", R"("lastErrorAge":0)", R"("lastErrorFeed":"primary")",
        R"x("activeFeed":"Kafka (primary)")x"},
       {}},
      {"SFTP backup named as such", [](AppState& s) { s.backupKind = "SFTP"; },
       {R"x("activeFeed":"SFTP (backup)")x"}, {}},
  };
  for (const Case& c : cases) {
    AppState state;
    healthy(state);
    c.set(state);
    // Passing false for autoStart does not change any field checked here.
    const std::string json = statusSnapshotJson(state, false);
    for (const std::string& field : c.fields) EXPECT_NE(json.find(field), std::string::npos) << c.name << ": " << json;
    for (const std::string& field : c.absent) EXPECT_EQ(json.find(field), std::string::npos) << c.name << ": " << json;
    // The page turns green exactly when the health check passes.
    EXPECT_EQ(connectionIndicator(state).level == "ok", isHealthy(state)) << c.name;
  }
}

// Model states and the /metrics lines they give.
TEST(StatusMetrics, ModelStatesShowAsTheirLines) {
  struct Case {
    std::string name;
    std::function<void(AppState&)> set;
    std::vector<std::string> lines;   // each present as a whole line
    std::vector<std::string> absent;  // no line starts with these
  };
  // A fresh state reports zero counters, a labelled line per feed and no last-record sample;
  // errors are only ever given per feed, never as an unlabelled total.
  const std::vector<Case> cases = {
      {"fresh",
       [](AppState&) {},
       {"pyx_feed_errors_total{feed=\"primary\"} 0", "pyx_feed_errors_total{feed=\"backup\"} 0",
        "pyx_failovers_total 0", "pyx_broker_reconnections_total 0", "pyx_messages_delivered_per_second 0",
        "pyx_build_info{version=\"" + std::string(buildVersion()) + "\"} 1"},
       {"pyx_last_record_timestamp_seconds ", "pyx_feed_errors_total "}},
      {"errors of each feed apart",
       [](AppState& s) {
         s.feedErrors = 7;
         s.primaryErrors = 5;
         s.backupErrors = 2;
       },
       {"pyx_feed_errors_total{feed=\"primary\"} 5", "pyx_feed_errors_total{feed=\"backup\"} 2"},
       {"pyx_feed_errors_total 7"}},
      {"failed over and back, broker lost twice",
       [](AppState& s) {
         s.failovers = 2;
         s.brokerReconnections = 2;
         s.activeSource = ActiveSource::primary;
       },
       {"pyx_failovers_total 2", "pyx_broker_reconnections_total 2", "pyx_active_source{source=\"primary\"} 1"},
       {}},
      {"a record taken", [](AppState& s) { s.lastRecordUnixSeconds = 1722500000; },
       {"pyx_last_record_timestamp_seconds 1722500000"}, {}},
      {"broker away: handed over and buffered, nothing delivered",
       [](AppState& s) {
         s.running = true;
         s.totalPublished = 900;
         s.msgPerSec = 30;
         s.deliveredPerSec = 0;
         s.delivery.handedOver = 600;
         s.delivery.outboxMessages = 300;
       },
       {"pyx_mqtt_connected 0", "pyx_messages_published_total 900", "pyx_messages_per_second 30",
        "pyx_messages_delivered_per_second 0", "pyx_messages_handed_over_total 600", "pyx_outbox_messages 300"},
       {}},
  };
  for (const Case& c : cases) {
    AppState state;
    c.set(state);
    // The leading newline lets the body's first line match the same "\n" + line + "\n" pattern as
    // every other line.
    const std::string text = "\n" + metricsText(state);
    for (const std::string& line : c.lines) {
      EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << c.name << ": " << line << "\n" << text;
    }
    for (const std::string& start : c.absent) {
      // A name with a trailing space matches only an unlabelled line of that series, so the
      // labelled lines do not count as present.
      EXPECT_EQ(text.find("\n" + start), std::string::npos) << c.name << ": " << start;
    }
  }
}

}  // namespace
}  // namespace pyx

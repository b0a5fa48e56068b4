// The metrics page over a plain socket: the harness needs nothing more than
// one request per call, and a stuck server must not hang the matrix.
#include "faults/metrics_scrape.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace pyx::faults {
namespace {

std::int64_t integerOf(std::string_view value) {
  double parsed = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
  if (ec != std::errc{} || !std::isfinite(parsed)) return 0;
  return static_cast<std::int64_t>(parsed);
}

}  // namespace

namespace {

// The whole response to GET `path`, empty when none came within `limit`.
std::string fetch(std::uint16_t port, std::string_view path, std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  const timeval wait{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    const std::string request =
        "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[8192];
      // The page is small; the cap only keeps a misbehaving server in check.
      for (ssize_t n; response.size() < (1u << 20) && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        response.append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(fd);
  return response;
}

}  // namespace

std::optional<int> fetchStatusCode(std::uint16_t port, std::string_view path, std::chrono::milliseconds limit) {
  const std::string response = fetch(port, path, limit);
  if (response.size() < 12 || !response.starts_with("HTTP/1.1 ")) return std::nullopt;
  return std::atoi(response.substr(9, 3).c_str());
}

std::optional<std::string> fetchMetrics(std::uint16_t port) {
  const std::string response = fetch(port, "/metrics", std::chrono::seconds(2));
  if (!response.starts_with("HTTP/1.1 200")) return std::nullopt;
  const std::size_t body = response.find("\r\n\r\n");
  if (body == std::string::npos) return std::nullopt;
  return response.substr(body + 4);
}

MetricsSample parseMetrics(std::string_view text) {
  MetricsSample sample;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t blank = line.rfind(' ');
    if (blank == std::string_view::npos) continue;
    const std::string_view series = line.substr(0, blank);
    const std::int64_t value = integerOf(line.substr(blank + 1));
    const std::string_view name = series.substr(0, series.find('{'));
    if (name == "pyx_records_accepted_total") {
      sample.accepted = value;
    } else if (name == "pyx_messages_handed_over_total") {
      sample.published = value;
    } else if (name == "pyx_messages_published_total") {
      sample.engineMessages = value;
    } else if (name == "pyx_messages_dropped_total") {
      sample.dropped += value;
    } else if (name == "pyx_messages_unconfirmed_total") {
      sample.unconfirmed = value;
    } else if (name == "pyx_mqtt_connected") {
      sample.connected = value != 0;
    } else if (series == "pyx_active_source{source=\"primary\"}") {
      sample.primary = value != 0;
    }
  }
  return sample;
}

namespace {

// The counters, each on its own: they are read in one page but need not
// start again together (a run that published nothing yet reads 0 either way).
constexpr std::int64_t MetricsSample::*kCounters[] = {&MetricsSample::accepted, &MetricsSample::published,
                                                      &MetricsSample::engineMessages, &MetricsSample::dropped,
                                                      &MetricsSample::unconfirmed};

}  // namespace

void CounterTotals::add(const MetricsSample& sample) {
  // A counter below its last value belongs to a new run.
  for (const auto counter : kCounters) {
    if (sample.*counter < last_.*counter) base_.*counter += last_.*counter;
  }
  last_ = sample;
}

void CounterTotals::endRun() {
  for (const auto counter : kCounters) base_.*counter += last_.*counter;
  const MetricsSample gauges = last_;
  last_ = MetricsSample{};
  last_.connected = false;
  last_.primary = gauges.primary;
}

MetricsSample CounterTotals::totals() const {
  MetricsSample out = last_;
  for (const auto counter : kCounters) out.*counter += base_.*counter;
  return out;
}

}  // namespace pyx::faults

// The numbered pass envelopes the Kafka-path benchmarks produce, how to read
// the number back from what a subscriber receives, the nearest-rank
// percentile of the latencies, the median burst and the arguments both take. Shared by kafka_mqtt_bench and
// e2e_kafka_path_bench. Any thread.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pyx::bench {

// A pass envelope whose lap is its sequence number; the bridge publishes it
// as one message carrying "lap":N, a raw-copy baseline as the envelope.
inline std::string envelope(int n) {
  return R"({"type":"pass","data":{"ID":")" + std::to_string(n) +
         R"(","DT":"25.06.2023 14:31:02.500","BB":7,"LP":)" + std::to_string(n) +
         R"(,"DR":1,"ST":"I1","IT":"36757","VE":"245.5"}})";
}

// The sequence number in either form, or nothing.
inline std::optional<int> sequenceOf(const std::string& payload) {
  for (const std::string_view key : {std::string_view("\"lap\":"), std::string_view("\"LP\":")}) {
    if (const std::size_t at = payload.find(key); at != std::string::npos) {
      return std::atoi(payload.c_str() + at + key.size());
    }
  }
  return std::nullopt;
}

// The nearest-rank percentile `p` (0 to 1) of sorted, non-empty `samples`.
inline double percentile(const std::vector<double>& samples, double p) {
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(samples.size())));
  return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

// The median of non-empty `values`.
inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// [LATENCY_MESSAGES] [PER_SECOND] [BURST_MESSAGES] [ROUNDS], each positive.
struct PathRun {
  int latencyCount = 1000;
  int perSecond = 200;
  int burstCount = 20000;
  int rounds = 5;
};

// The arguments with their defaults; nothing, after the usage line on
// standard error, when one is not a positive number.
inline std::optional<PathRun> pathRun(int argc, char** argv, const char* program) {
  PathRun run;
  int* fields[] = {&run.latencyCount, &run.perSecond, &run.burstCount, &run.rounds};
  for (int i = 1; i < argc && i <= 4; ++i) *fields[i - 1] = std::atoi(argv[i]);
  if (run.latencyCount <= 0 || run.perSecond <= 0 || run.burstCount <= 0 || run.rounds <= 0) {
    std::fprintf(stderr, "usage: %s [LATENCY_MESSAGES] [PER_SECOND] [BURST_MESSAGES] [ROUNDS]\n", program);
    return std::nullopt;
  }
  return run;
}

}  // namespace pyx::bench

// Kafka envelope decoding against plain Boost.JSON parsing of the same
// messages. The input is about 1 MB of envelopes in the proportions of a race
// (mostly passes), with values written as strings or numbers the way the
// producer mixes them. Single-threaded.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/feed/kafka_envelope_decoder.h"

namespace {

// Deterministic pseudo-random numbers, so every run decodes the same input.
class Lcg {
 public:
  // Returns a value in [0, bound) from a 64-bit linear congruential step; a bound of 0 is never
  // passed by the callers here.
  std::uint32_t next(std::uint32_t bound) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    // Keeps the upper 31 bits, which vary more than the low ones in this kind of generator, then
    // reduces them modulo the bound.
    return static_cast<std::uint32_t>(state_ >> 33) % bound;
  }

 private:
  // A fixed seed, so every run builds the same corpus.
  std::uint64_t state_ = 42;
};

std::string quoted(const std::string& text) { return '"' + text + '"'; }

// A number written as a JSON number or as a JSON string, half and half.
std::string mixed(Lcg& random, const std::string& digits) {
  // Spends one draw on the choice, so the order of `next` calls decides the whole corpus.
  return random.next(2) == 0 ? digits : quoted(digits);
}

// Feed clock text: like the producer's, it only moves forward, a few
// hundred milliseconds per message, from 16:00 on race day.
std::string timestamp(Lcg& random) {
  // Shared by every call and never reset, so timestamps only grow across the corpus; 16 ×
  // 3,600,000 ms puts the first one at 16:00:00.000.
  static std::uint32_t clockMs = 16 * 3'600'000;
  // Adds 0 to 399 ms per message.
  clockMs += random.next(400);
  // Left-pads with zeros to the width, e.g. field(7, 2) gives "07" and field(5, 3) gives "005".
  const auto field = [](std::uint32_t v, std::size_t width) {
    std::string text = std::to_string(v);
    return std::string(width - text.size(), '0') + text;
  };
  // Splits the millisecond clock into fields; for 57,600,123 ms: 57,600,123 / 3,600,000 = 16 h, /
  // 60,000 % 60 = 0 min, / 1000 % 60 = 0 s, % 1000 = 123, giving "16:00:00.123".
  return "24.06.2023 " + field(clockMs / 3'600'000, 2) + ":" + field(clockMs / 60'000 % 60, 2) + ":" +
         field(clockMs / 1000 % 60, 2) + "." + field(clockMs % 1000, 3);
}

// Draws the bib, then each later field's values in the order the expression is evaluated; the
// split is one of five names, and "DR" is always written as a bare number.
std::string passEnvelope(Lcg& random, std::uint32_t id) {
  static const char* const kSplits[] = {"I1", "I2", "F", "PO", "PI"};
  const std::string bib = std::to_string(1 + random.next(60));
  return R"({"type":"pass","data":{"ID":")" + std::to_string(id) + R"(","DT":")" + timestamp(random) +
         R"(","BB":)" + mixed(random, bib) + R"(,"LP":)" +
         mixed(random, std::to_string(1 + random.next(300))) + R"(,"DR":)" +
         std::to_string(1 + random.next(3)) + R"(,"ST":")" + kSplits[random.next(5)] + R"(","IT":)" +
         mixed(random, std::to_string(28000 + random.next(9000))) + R"(,"VE":)" +
         mixed(random, std::to_string(180 + random.next(120)) + "." + std::to_string(random.next(1000))) +
         R"(,"LT":)" + mixed(random, std::to_string(90000 + random.next(8000))) + "}}";
}

// Eleven numeric fields after the bib, each written as a number or a string.
std::string resultEnvelope(Lcg& random) {
  std::string data = R"("Bib":")" + std::to_string(1 + random.next(60)) + '"';
  for (const char* key : {"Rank", "Pos", "StartPos", "Laps", "Time", "BestTime", "BestLap", "LastTime",
                          "LastLap", "Gap", "Diff"}) {
    data += std::string(",\"") + key + "\":" + mixed(random, std::to_string(random.next(6000000)));
  }
  return R"({"type":"result","data":{)" + data + "}}";
}

// Adds one to four driver objects, keyed Driver1 up to the driver count.
std::string entryEnvelope(Lcg& random) {
  std::string data = R"("Bib":")" + std::to_string(1 + random.next(60)) +
                     R"(","Car":"GT3 Coupe","Class":"PRO","Team":"Blue Racing")";
  const std::uint32_t drivers = 1 + random.next(4);
  for (std::uint32_t slot = 1; slot <= drivers; ++slot) {
    data += ",\"Driver" + std::to_string(slot) +
            R"(":{"Country":"BEL","First":"Ann","Last":"Peeters","Short":"PEE","Id":)" +
            mixed(random, std::to_string(100 + random.next(900))) + "}";
  }
  return R"({"type":"entry","data":{)" + data + "}}";
}

std::string otherEnvelope(Lcg& random, std::uint32_t id) {
  const std::string head = R"("ID":")" + std::to_string(id) + R"(","DT":")" + timestamp(random) + '"';
  // Picks flag, message or track-limits envelopes with equal odds.
  switch (random.next(3)) {
    case 0:
      return R"({"type":"flag","data":{)" + head + R"(,"FL":"YELLOW","LV":)" + mixed(random, "2") +
             R"(,"FI":"S3"}})";
    case 1:
      return R"({"type":"msge","data":{)" + head +
             R"(,"ME":"CAR 7 - TRACK LIMITS TURN 4 - LAP TIME DELETED","MT":"INFO"}})";
    default:
      return R"({"type":"tlw","data":{)" + head + R"(,"BB":)" +
             mixed(random, std::to_string(1 + random.next(60))) + R"(,"TID":"L12","TSG":"PIT"}})";
  }
}

struct Corpus {
  std::vector<std::string> envelopes;
  std::size_t bytes = 0;
};

// Built once on first use and reused by both benchmarks, so they measure the same input and the
// building cost falls outside the timed loops.
const Corpus& corpus() {
  static const Corpus instance = [] {
    Corpus built;
    Lcg random;
    // Stops once the total reaches 1,000,000 bytes, so the last envelope may carry it somewhat
    // past that.
    for (std::uint32_t id = 1; built.bytes < 1'000'000; ++id) {
      // Rolls of 0–79 make passes (80%), 80–89 results (10%), 90–91 entries (2%) and 92–99 the
      // rest (8%).
      const std::uint32_t roll = random.next(100);
      std::string envelope = roll < 80   ? passEnvelope(random, id)
                             : roll < 90 ? resultEnvelope(random)
                             : roll < 92 ? entryEnvelope(random)
                                         : otherEnvelope(random, id);
      built.bytes += envelope.size();
      built.envelopes.push_back(std::move(envelope));
    }
    return built;
  }();
  return instance;
}

// Baseline: generic parsing into a JSON value tree, with no decoding into records.
void BM_BoostJsonParse(benchmark::State& state) {
  const Corpus& input = corpus();
  for (auto _ : state) {
    for (const std::string& envelope : input.envelopes) {
      boost::json::value value = boost::json::parse(envelope);
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(input.bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(input.envelopes.size()));
}
BENCHMARK(BM_BoostJsonParse);

void BM_KafkaDecode(benchmark::State& state) {
  const Corpus& input = corpus();
  // The decoder takes a time zone name, used for the feed clock text.
  const pyx::KafkaEnvelopeDecoder decoder("Europe/Brussels");
  std::size_t decoded = 0;
  for (auto _ : state) {
    for (const std::string& envelope : input.envelopes) {
      auto record = decoder.decode(envelope);
      decoded += record.has_value() ? 1 : 0;
      benchmark::DoNotOptimize(record);
    }
  }
  // Every envelope must decode in every iteration; otherwise the benchmark reports an error
  // instead of a rate.
  if (decoded != state.iterations() * input.envelopes.size())
    state.SkipWithError("an envelope did not decode");
  // Bytes and items use the same corpus totals as the baseline, so the two rates compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(input.bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(input.envelopes.size()));
}
BENCHMARK(BM_KafkaDecode);

}  // namespace

BENCHMARK_MAIN();

// Swiss Timing update documents: our parser (expat, element tree, records)
// against expat alone with handlers that do nothing, over the same bytes.
// The parser should keep at least half of expat's own throughput.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/feed/swiss_timing_parser.h"

namespace {

// A deterministic stand-in for randomness, so every run sees the same bytes.
class Lcg {
 public:
  // Multiplies and adds on 64 bits, wrapping modulo 2^64, then keeps the top 31 bits (the shift by
  // 33) and reduces them modulo `bound`. The result is therefore in 0..bound-1, so next(3) gives
  // 0, 1 or 2, and `bound` must not be zero.
  std::uint32_t next(std::uint32_t bound) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state_ >> 33) % bound;
  }

 private:
  // Fixed seed: every Lcg yields the same sequence, and makeDocument makes a fresh one, so each
  // run builds identical bytes.
  std::uint64_t state_ = 0x5eed;
};

// Appends one element per line to a single string, indented two spaces per depth level. Names and
// text go in as they are, so callers pass text that holds no markup characters.
class DocumentWriter {
 public:
  void open(const char* name, int depth) {
    indent(depth);
    out_ += '<';
    out_ += name;
    out_ += ">\n";
  }
  void close(const char* name, int depth) {
    indent(depth);
    out_ += "</";
    out_ += name;
    out_ += ">\n";
  }
  void leaf(const char* name, const std::string& text, int depth) {
    indent(depth);
    out_ += '<';
    out_ += name;
    out_ += '>';
    out_ += text;
    out_ += "</";
    out_ += name;
    out_ += ">\n";
  }
  // Mutable on purpose: makeDocument reserves through it, writes the XML declaration, checks the
  // size against its target and finally moves the string out.
  std::string& text() { return out_; }

 private:
  // Depth 2 gives four spaces.
  void indent(int depth) { out_.append(static_cast<std::size_t>(depth) * 2, ' '); }
  std::string out_;
};

// dd.MM.yyyy HH:mm:ss.SSS for a race day, from milliseconds since midnight.
std::string feedTime(std::int64_t ms) {
  // "29.04.2023 HH:MM:SS.mmm" is 23 characters plus the terminator, so 32 bytes always fit. Hours
  // wrap modulo 24. For example, ms = 45,900,123 gives 12 h, 765 % 60 = 45 min, 45,900 % 60 = 0 s
  // and 123 ms, which prints "29.04.2023 12:45:00.123".
  char buf[32];
  std::snprintf(buf, sizeof buf, "29.04.2023 %02d:%02d:%02d.%03d", static_cast<int>(ms / 3'600'000 % 24),
                static_cast<int>(ms / 60'000 % 60), static_cast<int>(ms / 1000 % 60),
                static_cast<int>(ms % 1000));
  return buf;
}

std::string speed(Lcg& rng) {
  char buf[16];
  // Integer part 180..319 and three zero-padded decimals, as in "243.007". That is at most 7
  // characters, well within 16.
  std::snprintf(buf, sizeof buf, "%u.%03u", 180 + rng.next(140), rng.next(1000));
  return buf;
}

// About 1 MB shaped like a busy update document of an endurance race: the
// session header, the entry list, then lap after lap of sector passes with
// classification rows, loop crossings and the odd flag and message.
std::string makeDocument(std::size_t targetBytes) {
  // The arrays are indexed with car % 3 and (car + d) % 7, so their lengths (three classes, seven
  // of each other kind) must stay equal to those moduli.
  static const char* kClasses[] = {"HYPERCAR", "LMP2", "LMGTE Am"};
  static const char* kTeams[] = {"Toyota Gazoo Racing", "Ferrari AF Corse", "Porsche Penske Motorsport",
                                 "Cadillac Racing",     "Team WRT",         "United Autosports",
                                 "Iron Dames"};
  static const char* kFirst[] = {"Sebastien", "Antonio", "Kevin", "Earl", "Robin", "Sarah", "Michelle"};
  static const char* kLast[] = {"Buemi", "Fuoco", "Estre", "Bamber", "Frijns", "Bovy", "Gatting"};
  static const char* kCountry[] = {"SUI", "ITA", "FRA", "NZL", "NED", "BEL", "DEN"};
  constexpr int kCars = 40;

  Lcg rng;
  DocumentWriter w;
  // Size is checked only between cars, so the text ends somewhat past targetBytes. The extra 4096
  // bytes cover that tail.
  w.text().reserve(targetBytes + 4096);
  w.text() += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  w.open("FILE", 0);
  w.open("SESS", 1);
  w.leaf("Competition", "FIA World Endurance Championship", 2);
  w.leaf("Meeting", "TotalEnergies 6 Hours of Spa-Francorchamps", 2);
  w.leaf("Session", "Race", 2);
  w.leaf("Track", "Circuit de Spa-Francorchamps", 2);
  w.leaf("StartTime", "29.04.2023 12:45:00.000", 2);
  w.close("SESS", 1);
  for (int car = 0; car < kCars; ++car) {
    w.open("ENTR", 1);
    w.leaf("Bib", std::to_string(car + 1), 2);
    w.leaf("Car", car % 3 == 0 ? "Toyota GR010 Hybrid" : "Oreca 07 - Gibson", 2);
    w.leaf("Class", kClasses[car % 3], 2);
    w.leaf("Team", kTeams[car % 7], 2);
    // One to three drivers per car: car 0 has one, car 1 two and car 2 three, written as
    // Driver1..Driver3.
    const int drivers = 1 + car % 3;
    for (int d = 0; d < drivers; ++d) {
      const std::string slot = std::string("Driver").append(std::to_string(d + 1));
      const int who = (car + d) % 7;
      w.open(slot.c_str(), 2);
      w.leaf("Country", kCountry[who], 3);
      w.leaf("First", kFirst[who], 3);
      w.leaf("Last", kLast[who], 3);
      // Short is the first three characters of the last name. Every entry in kLast has at least
      // three.
      w.leaf("Short", std::string(kLast[who], 3), 3);
      w.leaf("Id", std::to_string(car * 10 + d), 3);
      w.close(slot.c_str(), 2);
    }
    w.close("ENTR", 1);
  }

  // Milliseconds since midnight at 12:45, which is 45,900,000 and matches StartTime.
  std::int64_t clock = (12 * 60 + 45) * 60'000LL;
  int id = 1000;
  // Runs lap after lap until the text reaches the target. The inner check lets generation stop
  // partway through a lap.
  for (int lap = 1; w.text().size() < targetBytes; ++lap) {
    for (int car = 0; car < kCars && w.text().size() < targetBytes; ++car) {
      const std::string bib = std::to_string(car + 1);
      std::int64_t lapMs = 0;
      // Three passes per car per lap. Each section takes 38,000..46,999 ms and is summed into
      // lapMs, which is written as LT only on the F pass: sections 40,000, 41,000 and 42,000 give
      // LT 123000.
      for (const char* split : {"I1", "I2", "F"}) {
        const std::int64_t section = 38'000 + rng.next(9'000);
        lapMs += section;
        // The clock only moves forward (40..539 ms per pass), so DT values rise through the whole
        // document.
        clock += 40 + rng.next(500);
        w.open("PASS", 1);
        w.leaf("ID", std::to_string(++id), 2);
        w.leaf("DT", feedTime(clock), 2);
        w.leaf("BB", bib, 2);
        w.leaf("LP", std::to_string(lap), 2);
        w.leaf("DR", std::to_string(1 + rng.next(3)), 2);
        w.leaf("ST", split, 2);
        w.leaf("IT", std::to_string(section), 2);
        w.leaf("VE", speed(rng), 2);
        if (split[0] == 'F') w.leaf("LT", std::to_string(lapMs), 2);
        w.close("PASS", 1);
      }
      // About one car in four per lap gets a loop crossing stamped 12 s after its last pass. About
      // one in five of those is in the pit.
      if (rng.next(4) == 0) {
        w.open("TLW", 1);
        w.leaf("ID", std::to_string(++id), 2);
        w.leaf("DT", feedTime(clock + 12'000), 2);
        w.leaf("BB", bib, 2);
        w.leaf("TID", std::string("L").append(std::to_string(1 + rng.next(12))), 2);
        w.leaf("TSG", rng.next(5) == 0 ? "PIT" : "TRACK", 2);
        w.close("TLW", 1);
      }
      w.open("RES", 1);
      w.leaf("Bib", bib, 2);
      w.leaf("Rank", std::to_string(car + 1), 2);
      w.leaf("Pos", std::to_string(car + 1), 2);
      w.leaf("StartPos", std::to_string(kCars - car), 2);
      w.leaf("Laps", std::to_string(lap), 2);
      // Race time is elapsed time since the 12:45 start.
      w.leaf("Time", std::to_string(clock - (12 * 60 + 45) * 60'000LL), 2);
      w.leaf("BestTime", std::to_string(125'000 + rng.next(9'000)), 2);
      // lap is at least 1, so the bound is never zero and BestLap falls in 1..lap.
      w.leaf("BestLap", std::to_string(1 + rng.next(static_cast<std::uint32_t>(lap))), 2);
      w.leaf("LastTime", std::to_string(lapMs), 2);
      w.leaf("LastLap", std::to_string(lap), 2);
      w.leaf("Gap", std::to_string(car * 1'234), 2);
      w.leaf("Diff", std::to_string(car == 0 ? 0 : 1'234 + rng.next(500)), 2);
      w.close("RES", 1);
    }
    // Every third lap, after all cars, one flag and one message are added. Inside this branch lap
    // % 3 is 0, so FI is always S1. FL is YELLOW on laps 6, 12, ... and GREEN on laps 3, 9, ...
    if (lap % 3 == 0) {
      w.open("FLAG", 1);
      w.leaf("ID", std::to_string(++id), 2);
      w.leaf("DT", feedTime(clock), 2);
      w.leaf("FL", lap % 2 == 0 ? "YELLOW" : "GREEN", 2);
      w.leaf("LV", "1", 2);
      w.leaf("FI", std::string("S").append(std::to_string(1 + lap % 3)), 2);
      w.close("FLAG", 1);
      w.open("MSGE", 1);
      w.leaf("ID", std::to_string(++id), 2);
      w.leaf("DT", feedTime(clock + 500), 2);
      w.leaf("ME",
             std::string("CAR ")
                 .append(std::to_string(1 + lap % kCars))
                 .append(" - TRACK LIMITS AT TURN 9 - LAP TIME DELETED"),
             2);
      w.leaf("MT", "RACE CONTROL", 2);
      w.close("MSGE", 1);
    }
  }
  w.close("FILE", 0);
  return std::move(w.text());
}

// Built once on first use through a function-local static and shared by both benchmarks, so they
// read the same bytes. The target is 1 << 20 = 1,048,576 bytes.
const std::string& document() {
  static const std::string doc = makeDocument(1 << 20);
  return doc;
}

// Empty callbacks: expat still tokenizes everything and calls them, which gives the baseline cost.
void XMLCALL ignoreStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL ignoreEnd(void*, const XML_Char*) {}
void XMLCALL ignoreText(void*, const XML_Char*, int) {}

// Each iteration creates a parser, feeds the whole document in one final XML_Parse call and frees
// it, so creation cost is in every timing.
void BM_ExpatEmptyHandlers(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetElementHandler(parser, ignoreStart, ignoreEnd);
    XML_SetCharacterDataHandler(parser, ignoreText);
    const auto status = XML_Parse(parser, doc.data(), static_cast<int>(doc.size()), XML_TRUE);
    if (status != XML_STATUS_OK) state.SkipWithError("expat refused the document");
    XML_ParserFree(parser);
  }
  // Bytes per iteration times the iteration count, reported as throughput, the figure the two
  // benchmarks are compared by.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(doc.size()));
}
BENCHMARK(BM_ExpatEmptyHandlers);

void BM_SwissTimingParse(benchmark::State& state) {
  const std::string& doc = document();
  // Constructed once, outside the timed loop, so each iteration times only parse().
  const pyx::SwissTimingParser parser("Europe/Brussels");
  std::size_t records = 0;
  for (auto _ : state) {
    auto result = parser.parse(doc);
    if (!result) {
      // Stops at the first failure and reports the parser's own message.
      state.SkipWithError(result.error().message.c_str());
      break;
    }
    records = result->size();
    // Keeps the parsed records observable so the work is not discarded.
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(doc.size()));
  // The record count of the last parse, shown beside the throughput.
  state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(BM_SwissTimingParse);

}  // namespace

// Supplies main(), which runs both registered benchmarks.
BENCHMARK_MAIN();

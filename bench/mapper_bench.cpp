// Topic mapper throughput on a race-like mix of records, against serialising
// the same payloads from prebuilt Boost.JSON objects in the same run.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <cstddef>
#include <string>
#include <vector>

#include "core/publish/topic_mapper.h"
#include "race_mix.h"

namespace {

using namespace pyx;
using pyx::bench::raceMix;


// Builds a pass payload with only the optional fields that are set, inserting keys in alphabetical
// order; "ts" takes the tick count of the date's own duration, so its unit is whatever that clock
// type counts in.
boost::json::object passObject(const Pass& p) {
  boost::json::object o;
  o["bib"] = p.bib;
  if (p.driver) o["driver"] = *p.driver;
  if (p.lap) o["lap"] = *p.lap;
  if (p.lapMs) o["lapMs"] = *p.lapMs;
  if (p.sectionMs) o["sectionMs"] = *p.sectionMs;
  if (p.speedKmh) o["speedKmh"] = *p.speedKmh;
  if (p.split) o["split"] = rawValue(*p.split);
  if (p.date) o["ts"] = p.date->time_since_epoch().count();
  if (!p.rawDate.empty()) o["tsRaw"] = p.rawDate;
  return o;
}

// The payloads of one record as Boost.JSON objects, keys in the same order.
std::vector<boost::json::object> boostPayloads(const TimingRecord& record) {
  std::vector<boost::json::object> out;
  if (const auto* p = std::get_if<Pass>(&record)) {
    out.push_back(passObject(*p));
    // A finish pass that has a lap time yields a second, lap-only object (no section, speed or
    // split), so one record can give two payloads.
    if (p->split == Split::finish && p->lapMs) {
      boost::json::object o;
      o["bib"] = p->bib;
      if (p->driver) o["driver"] = *p->driver;
      if (p->lap) o["lap"] = *p->lap;
      o["lapMs"] = *p->lapMs;
      if (p->date) o["ts"] = p->date->time_since_epoch().count();
      if (!p->rawDate.empty()) o["tsRaw"] = p->rawDate;
      out.push_back(std::move(o));
    }
  } else if (const auto* r = std::get_if<Result>(&record)) {
    boost::json::object o;
    // Every optional here is dereferenced without a check, so the Result records fed in must have
    // all of them set; the same holds for Entry, Flag, RaceMessage and LoopCrossing below.
    o["bestLap"] = *r->bestLap;
    o["bestTimeMs"] = *r->bestTimeMs;
    o["bib"] = r->bib;
    o["diffMs"] = *r->diffMs;
    o["gapMs"] = *r->gapMs;
    o["laps"] = *r->laps;
    o["lastLap"] = *r->lastLap;
    o["lastTimeMs"] = *r->lastTimeMs;
    o["pos"] = *r->pos;
    o["rank"] = *r->rank;
    o["startPos"] = *r->startPos;
    o["timeMs"] = *r->timeMs;
    out.push_back(std::move(o));
  } else if (const auto* e = std::get_if<Entry>(&record)) {
    boost::json::object o;
    o["bib"] = e->bib;
    o["car"] = *e->car;
    // The field named klass is written under the key "class".
    o["class"] = *e->klass;
    boost::json::array drivers;
    for (const auto& d : e->drivers) {
      drivers.push_back(boost::json::object{
          {"country", *d.country}, {"first", *d.first}, {"id", *d.id}, {"last", *d.last}, {"short", *d.short_}});
    }
    o["drivers"] = std::move(drivers);
    o["team"] = *e->team;
    out.push_back(std::move(o));
  } else if (const auto* f = std::get_if<Flag>(&record)) {
    out.push_back(boost::json::object{{"flag", f->flag},
                                      {"level", *f->level},
                                      {"sector", *f->sector},
                                      {"ts", f->date->time_since_epoch().count()},
                                      {"tsRaw", f->rawDate}});
  } else if (const auto* m = std::get_if<RaceMessage>(&record)) {
    out.push_back(boost::json::object{{"text", m->text},
                                      {"ts", m->date->time_since_epoch().count()},
                                      {"tsRaw", m->rawDate},
                                      {"type", *m->type}});
  } else if (const auto* l = std::get_if<LoopCrossing>(&record)) {
    out.push_back(boost::json::object{{"bib", l->bib},
                                      {"group", *l->group},
                                      {"loopId", *l->loopId},
                                      {"ts", l->date->time_since_epoch().count()},
                                      {"tsRaw", l->rawDate}});
  }
  // Any other alternative of the record gives an empty vector, which adds no bytes and no
  // serialise calls.
  return out;
}

// Baseline: payload text only, from objects built outside the timed loop.
void BM_BoostJsonSerialize(benchmark::State& state) {
  // The objects are built before the timed loop, so only boost::json::serialize and the string it
  // returns are measured.
  std::vector<std::vector<boost::json::object>> payloads;
  for (const auto& r : raceMix()) payloads.push_back(boostPayloads(r));
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& record : payloads) {
      for (const auto& o : record) {
        std::string text = boost::json::serialize(o);
        bytes += text.size();
        benchmark::DoNotOptimize(text);
      }
    }
  }
  // Items are counted per record rather than per payload, so this rate lines up with the mapper
  // cases, which also count records.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(payloads.size()));
  // The average payload size per record: for example, if one pass over a 10-record mix yields
  // 2,400 bytes, then after 1,000 iterations bytes is 2,400,000 and the counter reads 2,400,000 /
  // 10,000 = 240.
  state.counters["bytes/record"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations() * payloads.size());
}
BENCHMARK(BM_BoostJsonSerialize);

// Ours: topics, payloads and flags of every message, straight from records.
void BM_TopicMapperMessages(benchmark::State& state) {
  const auto records = raceMix();
  const TopicMapper mapper("pyx/zelt", "Race 1 (Main)");
  std::vector<MqttMessage> out;
  // Room for two messages is reserved once; clear() keeps the capacity, so later records reuse the
  // same storage instead of allocating.
  out.reserve(2);
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& record : records) {
      out.clear();
      // Appends into the reused vector, so what is timed is the mapping itself plus payload string
      // building, without a vector allocation per record.
      mapper.appendMessages(record, out);
      for (const auto& m : out) bytes += m.payload.size();
      // Marking the data pointer keeps the compiler from discarding the messages that were built.
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(records.size()));
  state.counters["bytes/record"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations() * records.size());
}
BENCHMARK(BM_TopicMapperMessages);

// The convenience form that returns a fresh vector per record.
void BM_TopicMapperMessagesFreshVector(benchmark::State& state) {
  const auto records = raceMix();
  const TopicMapper mapper("pyx/zelt", "Race 1 (Main)");
  for (auto _ : state) {
    for (const auto& record : records) {
      // Each call returns a new vector, so this case adds one vector allocation and free per
      // record to the cost measured by BM_TopicMapperMessages.
      auto out = mapper.messages(record);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(records.size()));
}
BENCHMARK(BM_TopicMapperMessagesFreshVector);

}  // namespace

// Supplies main, which runs the three registered benchmarks and accepts Google Benchmark's flags
// such as --benchmark_filter.
BENCHMARK_MAIN();

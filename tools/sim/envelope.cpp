// Kafka envelopes over the bridge's own JSON writer.
#include "sim/envelope.h"

#include <cmath>
#include <optional>
#include <string_view>
#include <variant>

#include "core/base/json_writer.h"

namespace pyx::sim {
namespace {

// Empty text is left out entirely rather than written as "".
void addText(JsonObjectWriter& o, JsonKey key, std::string_view text) {
  if (!text.empty()) o.add(key, text);
}

// Needed because a std::string converts to both string_view and optional<string>, so without it a
// std::string argument would be ambiguous.
void addText(JsonObjectWriter& o, JsonKey key, const std::string& text) {
  addText(o, key, std::string_view(text));
}

// An absent optional writes nothing; a present but empty one is then dropped by the string_view
// overload.
void addText(JsonObjectWriter& o, JsonKey key, const std::optional<std::string>& text) {
  if (text) addText(o, key, std::string_view(*text));
}

// Visitor over the TimingRecord variant: each overload writes its record's fields into the "data"
// object it holds and returns the envelope's type tag.
struct DataWriter {
  JsonObjectWriter& o;

  std::string_view operator()(const SessionInfo& s) const {
    addText(o, "Competition", s.competition);
    addText(o, "Meeting", s.meeting);
    addText(o, "Session", s.session);
    addText(o, "StartTime", s.rawStartTime);
    addText(o, "Track", s.track);
    return "session";
  }
  std::string_view operator()(const Entry& e) const {
    addText(o, "Bib", e.bib);
    addText(o, "Car", e.car);
    addText(o, "Class", e.klass);
    // Only the first four drivers get slots, named Driver1 to Driver4; any further drivers are not
    // written.
    for (std::size_t i = 0; i < e.drivers.size() && i < 4; ++i) {
      const Driver& d = e.drivers[i];
      const std::string slot = "Driver" + std::to_string(i + 1);
      o.addObject(JsonKey(slot), [&d](JsonObjectWriter& driver) {
        addText(driver, "Country", d.country);
        addText(driver, "First", d.first);
        // The numeric id is always written, unlike the texts around it.
        driver.add("Id", d.id);
        addText(driver, "Last", d.last);
        addText(driver, "Short", d.short_);
      });
    }
    addText(o, "Team", e.team);
    return "entry";
  }
  std::string_view operator()(const Result& r) const {
    o.add("BestLap", r.bestLap);
    o.add("BestTime", r.bestTimeMs);
    addText(o, "Bib", r.bib);
    o.add("Diff", r.diffMs);
    o.add("Gap", r.gapMs);
    o.add("LastLap", r.lastLap);
    o.add("LastTime", r.lastTimeMs);
    o.add("Laps", r.laps);
    o.add("Pos", r.pos);
    o.add("Rank", r.rank);
    o.add("StartPos", r.startPos);
    o.add("Time", r.timeMs);
    return "result";
  }
  std::string_view operator()(const Pass& p) const {
    addText(o, "BB", p.bib);
    o.add("DR", p.driver);
    addText(o, "DT", p.rawDate);
    addText(o, "ID", p.id);
    o.add("IT", p.sectionMs);
    o.add("LP", p.lap);
    o.add("LT", p.lapMs);
    // The ST field appears only when a split is present.
    if (p.split) o.add("ST", rawValue(*p.split));
    // Absent or non-finite speeds get no VE field.
    if (p.speedKmh && std::isfinite(*p.speedKmh)) o.add("VE", JsonNumber::shortest(*p.speedKmh));
    return "pass";
  }
  std::string_view operator()(const Flag& f) const {
    addText(o, "DT", f.rawDate);
    addText(o, "FI", f.sector);
    addText(o, "FL", f.flag);
    addText(o, "ID", f.id);
    addText(o, "LV", f.level);
    return "flag";
  }
  std::string_view operator()(const RaceMessage& m) const {
    addText(o, "DT", m.rawDate);
    addText(o, "ID", m.id);
    addText(o, "ME", m.text);
    addText(o, "MT", m.type);
    return "msge";
  }
  std::string_view operator()(const LoopCrossing& l) const {
    addText(o, "BB", l.bib);
    addText(o, "DT", l.rawDate);
    addText(o, "ID", l.id);
    addText(o, "TID", l.loopId);
    addText(o, "TSG", l.group);
    return "tlw";
  }
};

}  // namespace

// std::visit picks the overload for the record's alternative; its tag is captured by reference out
// of the inner lambda and written after the "data" object, so "data" comes before "type".
std::string encodeEnvelope(const TimingRecord& record) {
  return writeJsonObject(
      [&record](JsonObjectWriter& envelope) {
        std::string_view type;
        envelope.addObject("data",
                           [&](JsonObjectWriter& data) { type = std::visit(DataWriter{data}, record); });
        envelope.add("type", type);
      },
      256);
}

}  // namespace pyx::sim

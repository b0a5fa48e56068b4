// Topics and payloads per record kind, and the session slug (ICU).
#include "core/publish/topic_mapper.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "core/base/json_writer.h"
#include "core/publish/topic_tree.h"

namespace pyx {
namespace {

std::string topicOf(std::string_view base, std::string_view a, std::string_view b = {},
                    std::string_view c = {}) {
  std::string topic;
  const std::size_t size = base.size() + a.size() + b.size() + c.size();
  // The size is returned as computed: GCC 12 hands the operation the grown
  // capacity rather than the size asked for.
  topic.resize_and_overwrite(size, [&](char* p, std::size_t) {
    for (const std::string_view part : {base, a, b, c}) {
      if (part.empty()) continue;  // an empty view may have no data pointer
      std::memcpy(p, part.data(), part.size());
      p += part.size();
    }
    return size;
  });
  return topic;
}

std::int64_t epochMs(Instant instant) { return instant.time_since_epoch().count(); }

// "ts" and "tsRaw", which sort next to each other in every payload that has
// them; the caller adds them at that place.
void addTimestamp(JsonObjectWriter& o, const std::optional<Instant>& date, const std::string& rawDate) {
  if (date) o.add("ts", epochMs(*date));
  if (!rawDate.empty()) o.add("tsRaw", rawDate);
}

// Members below are added in key order, so the writer never has to reorder.
// Reserve sizes cover the usual payload so it is written without regrowing.

void mapRecord(const std::string& base, const SessionInfo& s, std::vector<MqttMessage>& out) {
  auto payload = writeJsonObject([&](JsonObjectWriter& o) {
    o.add("competition", s.competition);
    o.add("meeting", s.meeting);
    o.add("session", s.session);
    o.add("startTimeRaw", s.rawStartTime);
    if (s.startDate) o.add("startTs", epochMs(*s.startDate));
    o.add("track", s.track);
  }, 192);
  out.push_back(MqttMessage{topicOf(base, timing_topic::session), std::move(payload), true, 1});
}

void addDriver(JsonArrayWriter& drivers, const Driver& d) {
  drivers.pushObject([&](JsonObjectWriter& o) {
    o.add("country", d.country);
    o.add("first", d.first);
    o.add("id", d.id);
    o.add("last", d.last);
    o.add("short", d.short_);
  });
}

void mapRecord(const std::string& base, const Entry& e, std::vector<MqttMessage>& out) {
  auto payload = writeJsonObject([&](JsonObjectWriter& o) {
    o.add("bib", e.bib);
    o.add("car", e.car);
    o.add("class", e.klass);
    o.addArray("drivers", [&](JsonArrayWriter& drivers) {
      for (const auto& d : e.drivers) addDriver(drivers, d);
    });
    o.add("team", e.team);
  }, 96 + 96 * e.drivers.size());
  out.push_back(MqttMessage{topicOf(base, timing_topic::entry, e.bib), std::move(payload), true, 1});
}

void mapRecord(const std::string& base, const Result& r, std::vector<MqttMessage>& out) {
  auto payload = writeJsonObject([&](JsonObjectWriter& o) {
    o.add("bestLap", r.bestLap);
    o.add("bestTimeMs", r.bestTimeMs);
    o.add("bib", r.bib);
    o.add("diffMs", r.diffMs);
    o.add("gapMs", r.gapMs);
    o.add("laps", r.laps);
    o.add("lastLap", r.lastLap);
    o.add("lastTimeMs", r.lastTimeMs);
    o.add("pos", r.pos);
    o.add("rank", r.rank);
    o.add("startPos", r.startPos);
    o.add("timeMs", r.timeMs);
  }, 192);
  out.push_back(MqttMessage{topicOf(base, timing_topic::classification, r.bib), std::move(payload), true, 1});
}

void mapRecord(const std::string& base, const Pass& p, std::vector<MqttMessage>& out) {
  auto payload = writeJsonObject([&](JsonObjectWriter& o) {
    o.add("bib", p.bib);
    o.add("driver", p.driver);
    o.add("lap", p.lap);
    o.add("lapMs", p.lapMs);
    o.add("sectionMs", p.sectionMs);
    // JSON has no form for infinities or NaN: such a speed is left out
    // rather than losing the whole pass.
    if (p.speedKmh && std::isfinite(*p.speedKmh)) o.add("speedKmh", JsonNumber::fixed3(*p.speedKmh));
    if (p.split) o.add("split", rawValue(*p.split));
    addTimestamp(o, p.date, p.rawDate);
  }, 160);
  out.push_back(MqttMessage{topicOf(base, timing_topic::car, p.bib, timing_topic::pass), std::move(payload), false, 0});

  if (p.split != Split::finish || !p.lapMs) return;
  auto lap = writeJsonObject([&](JsonObjectWriter& o) {
    o.add("bib", p.bib);
    o.add("driver", p.driver);
    o.add("lap", p.lap);
    o.add("lapMs", p.lapMs);
    addTimestamp(o, p.date, p.rawDate);
  }, 128);
  out.push_back(MqttMessage{topicOf(base, timing_topic::car, p.bib, timing_topic::lap), std::move(lap), true, 1});
}

void mapRecord(const std::string& base, const Flag& f, std::vector<MqttMessage>& out) {
  auto payload = writeJsonObject([&](JsonObjectWriter& o) {
    o.add("flag", f.flag);
    o.add("level", f.level);
    o.add("sector", f.sector);
    addTimestamp(o, f.date, f.rawDate);
  }, 128);
  out.push_back(MqttMessage{topicOf(base, timing_topic::flag), std::move(payload), true, 1});
}

void mapRecord(const std::string& base, const RaceMessage& m, std::vector<MqttMessage>& out) {
  auto payload = writeJsonObject([&](JsonObjectWriter& o) {
    o.add("text", m.text);
    addTimestamp(o, m.date, m.rawDate);
    o.add("type", m.type);
  }, 96 + m.text.size());
  out.push_back(MqttMessage{topicOf(base, timing_topic::message), std::move(payload), false, 1});
}

void mapRecord(const std::string& base, const LoopCrossing& l, std::vector<MqttMessage>& out) {
  auto payload = writeJsonObject([&](JsonObjectWriter& o) {
    o.add("bib", l.bib);
    o.add("group", l.group);
    o.add("loopId", l.loopId);
    addTimestamp(o, l.date, l.rawDate);
  }, 128);
  out.push_back(MqttMessage{topicOf(base, timing_topic::car, l.bib, timing_topic::loop), std::move(payload), false, 0});
}

bool isLetterOrNumber(UChar32 c) {
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

}  // namespace

TopicMapper::TopicMapper(std::string root, std::string_view session)
    : root_(std::move(root)), session_(slug(session)), base_(root_ + "/" + session_) {}

std::optional<std::string> TopicMapper::sessionProblem(std::string_view session) {
  // Lower-casing can lengthen a name, so the slug is what is measured; a
  // name far beyond the limit is refused without building it.
  if (session.size() > 4 * kMaxSessionLevelBytes || slug(session).size() > kMaxSessionLevelBytes) {
    return "session name too long: its topic level would exceed " + std::to_string(kMaxSessionLevelBytes) + " bytes";
  }
  return std::nullopt;
}

std::string TopicMapper::slug(std::string_view text) {
  // ICU indexes with int32_t; a longer text is cut rather than misread.
  const auto length = static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  icu::UnicodeString lower = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), length));
  lower.toLower(icu::Locale::getRoot());

  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) characters.reset();
  if (characters) characters->setText(lower);
  // Without character break rules (no ICU data), fall back to single code
  // points: a combining mark is then judged on its own.
  const auto next = [&](int32_t at) {
    if (characters) return characters->following(at);
    return lower.moveIndex32(at, 1);
  };

  std::string out;
  bool separated = false;
  for (int32_t start = 0; start < lower.length();) {
    int32_t end = next(start);
    if (end == icu::BreakIterator::DONE || end <= start) end = lower.length();
    if (isLetterOrNumber(lower.char32At(start))) {
      lower.tempSubStringBetween(start, end).toUTF8String(out);
      separated = false;
    } else if (!separated) {
      out.push_back('-');
      separated = true;
    }
    start = end;
  }

  const std::size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return {};
  const std::size_t last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

std::vector<MqttMessage> TopicMapper::messages(const TimingRecord& record) const {
  std::vector<MqttMessage> out;
  out.reserve(2);
  appendMessages(record, out);
  return out;
}

void TopicMapper::appendMessages(const TimingRecord& record, std::vector<MqttMessage>& out) const {
  std::visit([&](const auto& r) { mapRecord(base_, r, out); }, record);
}

}  // namespace pyx

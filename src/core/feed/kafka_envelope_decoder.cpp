// Kafka envelope decoding over Boost.JSON. The envelope is parsed into a tree
// held in a stack buffer; each record walks the members of "data" once and
// picks out the field codes it knows.
#include "core/feed/kafka_envelope_decoder.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>

#include "core/feed/feed_values.h"

namespace pyx {
namespace {

namespace json = boost::json;

// Values of the producer arrive as JSON strings or numbers, and true/false
// stand for 1/0. Each reader gives absent for what it cannot use.

// The double of a JSON number. Boost.JSON reads a zero with an exponent past
// a double's range ("0e400") as NaN, where the number is zero; JSON has no
// NaN, so no other number gives one.
double doubleOf(const json::value& value) {
  const double d = value.get_double();
  return std::isnan(d) ? 0.0 : d;
}

std::optional<std::string> decimalText(double value) {
  // No decimal text names infinity (an exponent too large for a double).
  if (!std::isfinite(value)) return std::nullopt;
  if (value == 0) return std::string("0");  // also for -0
  // Large enough for the fixed form of the largest double.
  std::array<char, 400> buffer{};
  // Integral: all digits, no point and no exponent, as for an integer.
  // Otherwise the shortest text that reads back as the same double.
  const auto written =
      std::trunc(value) == value
          ? std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed)
          : std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  if (written.ec != std::errc()) return std::nullopt;
  return std::string(buffer.data(), written.ptr);
}

template <typename Int>
std::string integerText(Int value) {
  std::array<char, 24> buffer{};
  const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return std::string(buffer.data(), written.ptr);
}

std::optional<std::string> readText(const json::value& value) {
  switch (value.kind()) {
    case json::kind::string: {
      const json::string& text = value.get_string();
      if (text.empty()) return std::nullopt;
      return std::string(text.data(), text.size());
    }
    case json::kind::bool_:
      return std::string(value.get_bool() ? "1" : "0");
    case json::kind::int64:
      return integerText(value.get_int64());
    case json::kind::uint64:
      return integerText(value.get_uint64());
    case json::kind::double_:
      return decimalText(doubleOf(value));
    default:
      return std::nullopt;
  }
}

std::string readTextOrEmpty(const json::value& value) { return readText(value).value_or(std::string()); }

std::optional<std::int64_t> truncated(double value) {
  // -2^63 and 2^63 are exact doubles; NaN fails both comparisons.
  constexpr double kLimit = 9223372036854775808.0;
  if (!(value >= -kLimit && value < kLimit)) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

std::optional<std::int64_t> readInteger(const json::value& value) {
  switch (value.kind()) {
    case json::kind::bool_:
      return value.get_bool() ? 1 : 0;
    case json::kind::int64:
      return value.get_int64();
    case json::kind::uint64: {
      const std::uint64_t u = value.get_uint64();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    case json::kind::double_:
      return truncated(doubleOf(value));
    case json::kind::string: {
      const json::string& text = value.get_string();
      return parseFeedInteger(std::string_view(text.data(), text.size()));
    }
    default:
      return std::nullopt;
  }
}

std::optional<double> readReal(const json::value& value) {
  switch (value.kind()) {
    case json::kind::bool_:
      return value.get_bool() ? 1.0 : 0.0;
    case json::kind::int64:
      return static_cast<double>(value.get_int64());
    case json::kind::uint64:
      return static_cast<double>(value.get_uint64());
    case json::kind::double_:
      return doubleOf(value);
    case json::kind::string: {
      const json::string& text = value.get_string();
      return parseFeedReal(std::string_view(text.data(), text.size()));
    }
    default:
      return std::nullopt;
  }
}

std::optional<Split> readSplit(const json::value& value) {
  if (!value.is_string()) return std::nullopt;  // no number is a split code
  const json::string& text = value.get_string();
  return splitFromRaw(std::string_view(text.data(), text.size()));
}

std::optional<Instant> dateOf(const std::string& rawDate, const FeedDateParser& dates) {
  if (rawDate.empty()) return std::nullopt;
  return dates.parse(rawDate);
}

// Whether a member key is the field code `code`. Comparing against a length
// known at compile time lets the compiler inline the comparison; field keys
// are compared several times per member, so this is the decoder's hot loop.
template <std::size_t N>
bool is(std::string_view key, const char (&code)[N]) {
  return key.size() == N - 1 && std::memcmp(key.data(), code, N - 1) == 0;
}

// Record builders: one pass over the members of "data".

Pass decodePass(const json::object& data, const FeedDateParser& dates) {
  Pass pass;
  for (const auto& member : data) {
    const std::string_view key = member.key();
    const json::value& value = member.value();
    if (is(key, "ID"))
      pass.id = readTextOrEmpty(value);
    else if (is(key, "DT"))
      pass.rawDate = readTextOrEmpty(value);
    else if (is(key, "BB"))
      pass.bib = readTextOrEmpty(value);
    else if (is(key, "LP"))
      pass.lap = readInteger(value);
    else if (is(key, "DR"))
      pass.driver = readInteger(value);
    else if (is(key, "ST"))
      pass.split = readSplit(value);
    else if (is(key, "IT"))
      pass.sectionMs = readInteger(value);
    else if (is(key, "VE"))
      pass.speedKmh = readReal(value);
    else if (is(key, "LT"))
      pass.lapMs = readInteger(value);
  }
  pass.date = dateOf(pass.rawDate, dates);
  return pass;
}

Flag decodeFlag(const json::object& data, const FeedDateParser& dates) {
  Flag flag;
  for (const auto& member : data) {
    const std::string_view key = member.key();
    const json::value& value = member.value();
    if (is(key, "ID"))
      flag.id = readTextOrEmpty(value);
    else if (is(key, "DT"))
      flag.rawDate = readTextOrEmpty(value);
    else if (is(key, "FL"))
      flag.flag = readTextOrEmpty(value);
    else if (is(key, "LV"))
      flag.level = readText(value);
    else if (is(key, "FI"))
      flag.sector = readText(value);
  }
  flag.date = dateOf(flag.rawDate, dates);
  return flag;
}

RaceMessage decodeMessage(const json::object& data, const FeedDateParser& dates) {
  RaceMessage message;
  for (const auto& member : data) {
    const std::string_view key = member.key();
    const json::value& value = member.value();
    if (is(key, "ID"))
      message.id = readTextOrEmpty(value);
    else if (is(key, "DT"))
      message.rawDate = readTextOrEmpty(value);
    else if (is(key, "ME"))
      message.text = readTextOrEmpty(value);
    else if (is(key, "MT"))
      message.type = readText(value);
  }
  message.date = dateOf(message.rawDate, dates);
  return message;
}

LoopCrossing decodeLoop(const json::object& data, const FeedDateParser& dates) {
  LoopCrossing loop;
  for (const auto& member : data) {
    const std::string_view key = member.key();
    const json::value& value = member.value();
    if (is(key, "ID"))
      loop.id = readTextOrEmpty(value);
    else if (is(key, "DT"))
      loop.rawDate = readTextOrEmpty(value);
    else if (is(key, "BB"))
      loop.bib = readTextOrEmpty(value);
    else if (is(key, "TID"))
      loop.loopId = readText(value);
    else if (is(key, "TSG"))
      loop.group = readText(value);
  }
  loop.date = dateOf(loop.rawDate, dates);
  return loop;
}

SessionInfo decodeSession(const json::object& data, const FeedDateParser& dates) {
  SessionInfo session;
  for (const auto& member : data) {
    const std::string_view key = member.key();
    const json::value& value = member.value();
    if (is(key, "Competition"))
      session.competition = readText(value);
    else if (is(key, "Meeting"))
      session.meeting = readText(value);
    else if (is(key, "Session"))
      session.session = readText(value);
    else if (is(key, "Track"))
      session.track = readText(value);
    else if (is(key, "StartTime"))
      session.rawStartTime = readText(value);
  }
  if (session.rawStartTime) session.startDate = dates.parse(*session.rawStartTime);
  return session;
}

Driver decodeDriver(const json::object& slot) {
  Driver driver;
  for (const auto& member : slot) {
    const std::string_view key = member.key();
    const json::value& value = member.value();
    if (is(key, "Country"))
      driver.country = readText(value);
    else if (is(key, "First"))
      driver.first = readText(value);
    else if (is(key, "Last"))
      driver.last = readText(value);
    else if (is(key, "Short"))
      driver.short_ = readText(value);
    else if (is(key, "Id"))
      driver.id = readInteger(value);
  }
  return driver;
}

Entry decodeEntry(const json::object& data) {
  Entry entry;
  // Drivers go in slot order whatever order the members come in.
  std::array<const json::object*, 4> slots{};
  for (const auto& member : data) {
    const std::string_view key = member.key();
    const json::value& value = member.value();
    if (is(key, "Bib"))
      entry.bib = readTextOrEmpty(value);
    else if (is(key, "Car"))
      entry.car = readText(value);
    else if (is(key, "Class"))
      entry.klass = readText(value);
    else if (is(key, "Team"))
      entry.team = readText(value);
    else if (key.size() == 7 && key.starts_with("Driver") && key[6] >= '1' && key[6] <= '4')
      slots[static_cast<std::size_t>(key[6] - '1')] = value.if_object();
  }
  for (const json::object* slot : slots) {
    if (slot == nullptr) continue;
    Driver driver = decodeDriver(*slot);
    if (!driver.isEmpty()) entry.drivers.push_back(std::move(driver));
  }
  return entry;
}

Result decodeResult(const json::object& data) {
  Result result;
  for (const auto& member : data) {
    const std::string_view key = member.key();
    const json::value& value = member.value();
    if (is(key, "Bib"))
      result.bib = readTextOrEmpty(value);
    else if (is(key, "Rank"))
      result.rank = readInteger(value);
    else if (is(key, "Pos"))
      result.pos = readInteger(value);
    else if (is(key, "StartPos"))
      result.startPos = readInteger(value);
    else if (is(key, "Laps"))
      result.laps = readInteger(value);
    else if (is(key, "Time"))
      result.timeMs = readInteger(value);
    else if (is(key, "BestTime"))
      result.bestTimeMs = readInteger(value);
    else if (is(key, "BestLap"))
      result.bestLap = readInteger(value);
    else if (is(key, "LastTime"))
      result.lastTimeMs = readInteger(value);
    else if (is(key, "LastLap"))
      result.lastLap = readInteger(value);
    else if (is(key, "Gap"))
      result.gapMs = readInteger(value);
    else if (is(key, "Diff"))
      result.diffMs = readInteger(value);
  }
  return result;
}

std::optional<TimingRecord> decodeRecord(std::string_view type, const json::object& data,
                                         const FeedDateParser& dates) {
  if (is(type, "pass")) return decodePass(data, dates);
  if (is(type, "result")) return decodeResult(data);
  if (is(type, "entry")) return decodeEntry(data);
  if (is(type, "flag")) return decodeFlag(data, dates);
  if (is(type, "msge")) return decodeMessage(data, dates);
  if (is(type, "tlw")) return decodeLoop(data, dates);
  if (is(type, "session")) return decodeSession(data, dates);
  return std::nullopt;
}

}  // namespace

KafkaEnvelopeDecoder::KafkaEnvelopeDecoder(std::string_view zoneId) : dates_(zoneId) {}

std::optional<TimingRecord> KafkaEnvelopeDecoder::decode(std::string_view bytes) const {
  if (bytes.size() > kMaxEnvelopeBytes) return std::nullopt;
  try {
    // A usual envelope's tree and the parser's working stack both fit in
    // these buffers, so most messages parse without touching the heap.
    alignas(std::max_align_t) unsigned char treeBuffer[4096];
    alignas(std::max_align_t) unsigned char stackBuffer[2048];
    json::monotonic_resource treeMemory(treeBuffer, sizeof treeBuffer);
    // Strict JSON (no comments, trailing commas or invalid UTF-8) and the
    // default depth limit, which refuses deep nesting with an error.
    json::parser parser(json::storage_ptr(), json::parse_options(), stackBuffer, sizeof stackBuffer);
    parser.reset(&treeMemory);
    boost::system::error_code error;
    parser.write(bytes.data(), bytes.size(), error);
    if (error) return std::nullopt;
    const json::value root = parser.release();

    const json::object* envelope = root.if_object();
    if (envelope == nullptr) return std::nullopt;
    const json::value* type = nullptr;
    const json::value* data = nullptr;
    for (const auto& member : *envelope) {
      if (is(member.key(), "type"))
        type = &member.value();
      else if (is(member.key(), "data"))
        data = &member.value();
    }
    if (type == nullptr || !type->is_string() || data == nullptr || !data->is_object()) return std::nullopt;
    const json::string& typeName = type->get_string();
    return decodeRecord(std::string_view(typeName.data(), typeName.size()), data->get_object(), dates_);
  } catch (const std::exception&) {
    // Only running out of memory gets here; the message is dropped like any
    // other that does not decode, and the feed reads on.
    return std::nullopt;
  }
}

}  // namespace pyx

// pyx-track-sim's options.
#include "sim/sim_options.h"

#include <charconv>
#include <cmath>

#include "core/feed/feed_time.h"
#include "core/feed/feed_values.h"
#include "core/publish/mqtt_message.h"

namespace pyx::sim {

const std::string_view kSimUsage =
    "usage: pyx-track-sim [--dir DIR] [--brokers HOST:PORT --topic TOPIC] [--speed X|max] [--seed N]\n"
    "                     [--cars N] [--laps N | --duration S] [--session NAME]\n"
    "                     [--start \"dd.MM.yyyy HH:mm:ss.SSS\"] [--stamp-log FILE] [--progress N]\n"
    "\n"
    "Simulates one racing session and writes it to both feeds at once: numbered update\n"
    "archives in DIR and JSON envelopes on a Kafka topic (at least one of the two).\n"
    "  --speed X      simulated seconds per second, 0.01 to 1000000 (default 1);\n"
    "                 0 or max: as fast as possible\n"
    "  --seed N       the same seed gives the same session (default 1)\n"
    "  --cars N       20 to 60 cars (default 30)\n"
    "  --laps N       the leader's laps to the chequered flag (default 10)\n"
    "  --duration S   or the seconds after which the leader takes it\n"
    "  --session NAME the session's name in its header (default Race)\n"
    "  --start TIME   the session's start, Europe/Brussels wall time (default now)\n"
    "  --stamp-log F  one line per MQTT message the bridge will publish:\n"
    "                 SEND_US TOPIC_SUFFIX PAYLOAD\n"
    "  --progress N   a progress line every N updates (default 500; 0: none)\n"
    "While it runs, SIGUSR1 or a line \"pause\" / \"resume\" on standard input pauses and\n"
    "resumes the Kafka side; SIGINT or SIGTERM stops it. For fault tests, a line\n"
    "\"inject-archive PATH\" writes PATH's bytes as the next numbered archive and\n"
    "\"inject-envelope PATH\" sends them as one Kafka message; each is answered on\n"
    "standard error (\"injected archive N\", \"injected envelope (B bytes)\" or\n"
    "\"inject failed: ...\").\n";

namespace {

// Parses first, then range-checks with both bounds included. With 20 to 60, "60" passes and "61"
// gives nullopt.
std::optional<std::int64_t> integerIn(std::string_view text, std::int64_t low, std::int64_t high) {
  const auto value = parseFeedInteger(text);
  if (!value || *value < low || *value > high) return std::nullopt;
  return value;
}

// Rejects text that toValidUtf8 would alter (invalid UTF-8 bytes), any byte below 0x20, and DEL.
bool usableText(std::string_view text) {
  if (toValidUtf8(text) != text) return false;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  // The XML reader trims blanks at both ends; the envelope keeps them.
  return trimFeedText(text) == text;
}

}  // namespace

// Laps and duration are held aside until after the loop, so their clash is caught whichever order
// they come in. A repeated option simply overwrites the earlier value.
std::expected<SimOptions, std::string> parseSimOptions(std::span<const std::string_view> args, Instant now) {
  SimOptions o;
  o.race.start = now;
  std::optional<std::int64_t> laps;
  std::optional<std::int64_t> durationMs;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view name = args[i];
    // Returns at once, so the options after it and the final checks are never looked at.
    if (name == "--help" || name == "-h") {
      o.help = true;
      return o;
    }
    // Every option takes a value, so a last word with nothing after it is an error. A stray word
    // elsewhere is taken as an option name and fails as unknown, with the next word as its value.
    if (i + 1 == args.size()) {
      if (name.starts_with("-")) return std::unexpected(std::string(name) + " needs a value");
      return std::unexpected("unexpected argument " + std::string(name));
    }
    const std::string_view value = args[++i];
    // Builds a message such as "--cars 61: the field has 20 to 60 cars".
    const auto bad = [&](std::string_view why) {
      return std::unexpected(std::string(name) + " " + std::string(value) + ": " + std::string(why));
    };
    if (name == "--dir") {
      if (value.empty()) return bad("empty folder name");
      o.dir = std::filesystem::path(value);
    } else if (name == "--brokers") {
      if (value.empty()) return bad("no broker");
      o.brokers = std::string(value);
    } else if (name == "--topic") {
      if (value.empty()) return bad("empty topic");
      o.topic = std::string(value);
    } else if (name == "--stamp-log") {
      if (value.empty()) return bad("empty file name");
      o.stampLog = std::filesystem::path(value);
    } else if (name == "--speed") {
      // Both "max" and 0 store 0, which the runner reads as no pacing at all.
      if (value == "max") {
        o.runner.speed = 0;
        continue;
      }
      // Slower than 1/100 the pacing arithmetic would overflow over a long
      // session; faster than a million times is "max" in all but name.
      const auto speed = parseFeedReal(value);
      // The negated form also rejects NaN, since every comparison with NaN is false.
      if (!speed || !(*speed == 0 || (*speed >= 0.01 && *speed <= 1e6))) {
        return bad("not a speed (0.01 to 1000000, or 0 or max for as fast as possible)");
      }
      o.runner.speed = *speed;
    } else if (name == "--seed") {
      std::uint64_t seed = 0;
      // from_chars takes no sign, so "-1" fails, and it reports values above 2^64-1 as out of
      // range. The end check rejects trailing text such as "12x".
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seed);
      if (ec != std::errc() || end != value.data() + value.size()) return bad("not a whole number");
      o.race.seed = seed;
    } else if (name == "--cars") {
      const auto cars = integerIn(value, RaceSettings::kMinCars, RaceSettings::kMaxCars);
      if (!cars) return bad("the field has 20 to 60 cars");
      o.race.cars = static_cast<int>(*cars);
    } else if (name == "--laps") {
      laps = integerIn(value, 1, RaceSettings::kMaxLaps);
      if (!laps) return bad("1 to " + std::to_string(RaceSettings::kMaxLaps) + " laps");
    } else if (name == "--duration") {
      const auto seconds = parseFeedReal(value);
      // As with the speed, the !(x >= 1) form also rejects NaN. The upper bound is compared in
      // milliseconds as a double.
      if (!seconds || !(*seconds >= 1) ||
          *seconds * 1000 > static_cast<double>(RaceSettings::kMaxDurationMs)) {
        return bad("1 to " + std::to_string(RaceSettings::kMaxDurationMs / 1000) + " seconds");
      }
      // Truncates below a millisecond: 1.5009 seconds becomes 1500 ms.
      durationMs = static_cast<std::int64_t>(*seconds * 1000);
    } else if (name == "--session") {
      if (!usableText(value)) return bad("not a usable name (UTF-8, no control characters or outer blanks)");
      o.race.session = std::string(value);
    } else if (name == "--start") {
      // The text is read as wall time in kFeedZone and becomes an Instant.
      const auto start = FeedDateParser(kFeedZone).parse(value);
      if (!start) return bad("not a time in the form dd.MM.yyyy HH:mm:ss.SSS");
      o.race.start = *start;
    } else if (name == "--progress") {
      // 0 is accepted and turns progress lines off.
      const auto every = integerIn(value, 0, INT64_MAX);
      if (!every) return bad("not a count");
      o.runner.progressEvery = *every;
    } else {
      return std::unexpected("unknown option " + std::string(name));
    }
  }
  if (laps && durationMs) return std::unexpected("--laps and --duration exclude each other");
  o.race.laps = laps;
  o.race.durationMs = durationMs;
  // With neither given, the session runs 10 laps.
  if (!o.race.laps && !o.race.durationMs) o.race.laps = 10;
  // Both or neither: a broker without a topic, or a topic without a broker, is refused.
  if (o.brokers.has_value() != o.topic.has_value())
    return std::unexpected("--brokers and --topic go together");
  // At least one feed is required; a stamp log alone is not enough.
  if (!o.dir && !o.brokers) return std::unexpected("nowhere to write: give --dir, or --brokers and --topic");
  return o;
}

}  // namespace pyx::sim

// XML update documents, written by hand: the format is small and fixed, and
// a document per update must be cheap at full speed.
#include "sim/update_document.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace pyx::sim {
namespace {

// Builds indented XML text by appending to the caller's string, which it holds by reference and so
// must outlive it. Each element goes on its own line, indented two spaces per depth level.
class DocumentWriter {
 public:
  explicit DocumentWriter(std::string& out) : out_(out) {}

  void open(std::string_view name, int depth) {
    indent(depth);
    out_ += '<';
    out_ += name;
    out_ += ">\n";
  }
  void close(std::string_view name, int depth) {
    indent(depth);
    out_ += "</";
    out_ += name;
    out_ += ">\n";
  }

  // Writes a leaf element with its start tag, escaped value and end tag all on one line. The
  // overloads below route through this one.
  void text(std::string_view name, std::string_view value, int depth) {
    indent(depth);
    out_ += '<';
    out_ += name;
    out_ += '>';
    escape(value);
    out_ += "</";
    out_ += name;
    out_ += ">\n";
  }
  void text(std::string_view name, const std::string& value, int depth) {
    text(name, std::string_view(value), depth);
  }
  // An absent value writes nothing, so the element is left out entirely rather than written empty.
  void text(std::string_view name, const std::optional<std::string>& value, int depth) {
    if (value) text(name, std::string_view(*value), depth);
  }
  void integer(std::string_view name, const std::optional<std::int64_t>& value, int depth) {
    if (!value) return;
    // 24 chars holds any int64, since the longest, -9223372036854775808, is 20 chars, so to_chars
    // cannot fail here.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, *value).ptr;
    text(name, std::string_view(digits, end), depth);
  }
  // The shortest text that reads back as the same double.
  void real(std::string_view name, const std::optional<double>& value, int depth) {
    // NaN and infinities are dropped like absent values, since they have no plain numeric form to
    // write.
    if (!value || !std::isfinite(*value)) return;
    char digits[400];
    const auto written = std::to_chars(digits, digits + sizeof digits, *value);
    // If the shortest form ever exceeded the buffer, to_chars reports an error and the field is
    // omitted rather than truncated.
    if (written.ec != std::errc()) return;
    text(name, std::string_view(digits, written.ptr), depth);
  }

 private:
  // Depth 2 gives four spaces. The cast lets append take the count, and depth is always a small
  // non-negative constant here.
  void indent(int depth) { out_.append(static_cast<std::size_t>(depth) * 2, ' '); }

  // Quotes are not escaped because values only ever appear as element text, never inside
  // attributes.
  void escape(std::string_view value) {
    for (const char c : value) {
      switch (c) {
        case '&':
          out_ += "&amp;";
          break;
        case '<':
          out_ += "&lt;";
          break;
        case '>':
          out_ += "&gt;";
          break;
        // A raw carriage return would come back as a line feed.
        case '\r':
          out_ += "&#13;";
          break;
        default:
          // The cast makes bytes at or above 0x80 (UTF-8 sequences) pass through even where char
          // is signed. Other control characters below 0x20, except tab and line feed, are silently
          // dropped.
          if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') break;
          out_ += c;
      }
    }
  }

  std::string& out_;
};

// Visitor with one overload per record kind. std::visit needs a callable for every alternative of
// TimingRecord, so adding a record kind without an overload here fails to compile. Records sit at
// depth 1 under FILE and their fields at depth 2.
struct RecordWriter {
  DocumentWriter& w;

  void operator()(const SessionInfo& s) const {
    w.open("SESS", 1);
    w.text("Competition", s.competition, 2);
    w.text("Meeting", s.meeting, 2);
    w.text("Session", s.session, 2);
    w.text("Track", s.track, 2);
    w.text("StartTime", s.rawStartTime, 2);
    w.close("SESS", 1);
  }
  void operator()(const Entry& e) const {
    w.open("ENTR", 1);
    w.text("Bib", e.bib, 2);
    w.text("Car", e.car, 2);
    w.text("Class", e.klass, 2);
    w.text("Team", e.team, 2);
    // The reader takes four slots at most.
    for (std::size_t i = 0; i < e.drivers.size() && i < 4; ++i) {
      const Driver& d = e.drivers[i];
      const std::string slot = "Driver" + std::to_string(i + 1);
      w.open(slot, 2);
      w.text("Country", d.country, 3);
      w.text("First", d.first, 3);
      w.text("Last", d.last, 3);
      w.text("Short", d.short_, 3);
      w.integer("Id", d.id, 3);
      w.close(slot, 2);
    }
    w.close("ENTR", 1);
  }
  void operator()(const Result& r) const {
    w.open("RES", 1);
    w.text("Bib", r.bib, 2);
    w.integer("Rank", r.rank, 2);
    w.integer("Pos", r.pos, 2);
    w.integer("StartPos", r.startPos, 2);
    w.integer("Laps", r.laps, 2);
    w.integer("Time", r.timeMs, 2);
    w.integer("BestTime", r.bestTimeMs, 2);
    w.integer("BestLap", r.bestLap, 2);
    w.integer("LastTime", r.lastTimeMs, 2);
    w.integer("LastLap", r.lastLap, 2);
    w.integer("Gap", r.gapMs, 2);
    w.integer("Diff", r.diffMs, 2);
    w.close("RES", 1);
  }
  void operator()(const Pass& p) const {
    w.open("PASS", 1);
    w.text("ID", p.id, 2);
    w.text("DT", p.rawDate, 2);
    w.text("BB", p.bib, 2);
    w.integer("LP", p.lap, 2);
    w.integer("DR", p.driver, 2);
    // The split is converted to its raw text and written only when present.
    if (p.split) w.text("ST", rawValue(*p.split), 2);
    w.integer("IT", p.sectionMs, 2);
    w.real("VE", p.speedKmh, 2);
    w.integer("LT", p.lapMs, 2);
    w.close("PASS", 1);
  }
  void operator()(const Flag& f) const {
    w.open("FLAG", 1);
    w.text("ID", f.id, 2);
    w.text("DT", f.rawDate, 2);
    w.text("FL", f.flag, 2);
    w.text("LV", f.level, 2);
    w.text("FI", f.sector, 2);
    w.close("FLAG", 1);
  }
  void operator()(const RaceMessage& m) const {
    w.open("MSGE", 1);
    w.text("ID", m.id, 2);
    w.text("DT", m.rawDate, 2);
    w.text("ME", m.text, 2);
    w.text("MT", m.type, 2);
    w.close("MSGE", 1);
  }
  void operator()(const LoopCrossing& l) const {
    w.open("TLW", 1);
    w.text("ID", l.id, 2);
    w.text("DT", l.rawDate, 2);
    w.text("BB", l.bib, 2);
    w.text("TID", l.loopId, 2);
    w.text("TSG", l.group, 2);
    w.close("TLW", 1);
  }
};

}  // namespace

// Records are written in span order. An empty span yields just the declaration and an empty FILE
// element.
std::string encodeUpdateDocument(std::span<const TimingRecord> records) {
  std::string out;
  // The reserve is only a size guess, 64 bytes for the header and footer plus 256 per record (10
  // records reserve 2624). Longer output simply grows the string.
  out.reserve(64 + records.size() * 256);
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<FILE>\n";
  DocumentWriter writer(out);
  for (const TimingRecord& record : records) std::visit(RecordWriter{writer}, record);
  out += "</FILE>\n";
  return out;
}

}  // namespace pyx::sim

// Swiss Timing update documents: expat events into an element tree, then the
// children of FILE into timing records.
#include "core/feed/swiss_timing_parser.h"

#include <expat.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/feed/feed_values.h"
#include "core/feed/xml_tree.h"

namespace pyx {
namespace {

// ---- Stage 1: the tree ------------------------------------------------------

struct ParserDeleter {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};
using ParserHandle = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserDeleter>;

// What the expat callbacks work on. The element count bounds the tree's
// memory: every element costs a node whatever its size in the text, so a
// document of nothing but "<a/>" would otherwise cost twenty times its size.
struct BuildContext {
  TreeBuilder& builder;
  XML_Parser parser;
  std::size_t elements = 0;
  bool tooManyElements = false;
};

void XMLCALL onStart(void* user, const XML_Char* name, const XML_Char** /*attributes*/) {
  auto& context = *static_cast<BuildContext*>(user);
  if (++context.elements > SwissTimingParser::kMaxElements) {
    context.tooManyElements = true;
    XML_StopParser(context.parser, XML_FALSE);
    return;
  }
  context.builder.startElement(name);
}

void XMLCALL onEnd(void* user, const XML_Char* /*name*/) {
  static_cast<BuildContext*>(user)->builder.endElement();
}

// Also receives the content of CDATA sections: no CDATA handlers are set, so
// expat reports that text as ordinary character data of its element.
void XMLCALL onText(void* user, const XML_Char* text, int length) {
  static_cast<BuildContext*>(user)->builder.characters(std::string_view(text, static_cast<std::size_t>(length)));
}

std::expected<void, ParseError> buildTree(std::string_view bytes, TreeBuilder& builder) {
  // Namespace processing stays off: names are reported as written.
  const ParserHandle parser(XML_ParserCreate(nullptr));
  if (!parser) return std::unexpected(ParseError::malformed("XML parser could not be created"));
  BuildContext context{builder, parser.get()};
  XML_SetUserData(parser.get(), &context);
  XML_SetElementHandler(parser.get(), onStart, onEnd);
  XML_SetCharacterDataHandler(parser.get(), onText);
  // The size limit keeps the length within int.
  if (XML_Parse(parser.get(), bytes.data(), static_cast<int>(bytes.size()), XML_TRUE) == XML_STATUS_OK)
    return {};
  if (context.tooManyElements) {
    return std::unexpected(ParseError::malformed("document has more than " +
                                                 std::to_string(SwissTimingParser::kMaxElements) + " elements"));
  }
  const XML_Error code = XML_GetErrorCode(parser.get());
  const XML_LChar* what = XML_ErrorString(code);
  if (code == XML_ERROR_NONE || what == nullptr || *what == '\0')
    return std::unexpected(ParseError::malformed("unknown XML error"));
  return std::unexpected(ParseError::malformed(
      std::string(what) + " at line " + std::to_string(XML_GetCurrentLineNumber(parser.get())) + ", column " +
      std::to_string(XML_GetCurrentColumnNumber(parser.get()))));
}

// ---- Stage 2: the records ---------------------------------------------------

// The children of one record element that a decoder reads, found in a single
// pass over the element's children: each child whose name is in `names` fills
// that name's slot unless an earlier child already did (the first one
// counts). Every other child is ignored.
class Fields {
 public:
  static constexpr std::size_t kMaxNames = 12;

  template <std::size_t N>
  Fields(const XMLNode& element, const std::array<std::string_view, N>& names) {
    static_assert(N <= kMaxNames);
    for (const XMLNode* child = element.firstChild(); child != nullptr; child = child->nextSibling()) {
      const std::string_view name = child->name();
      for (std::size_t i = 0; i < N; ++i) {
        // Length and first letter settle almost every mismatch without a
        // call to memcmp (no table holds an empty name).
        if (name.size() == names[i].size() && name[0] == names[i][0] && name == names[i]) {
          if (slots_[i] == nullptr) slots_[i] = child;
          break;
        }
      }
    }
  }

  // The trimmed text of slot i; empty when the child is missing.
  std::string_view view(std::size_t i) const {
    return slots_[i] != nullptr ? trimFeedText(slots_[i]->value()) : std::string_view();
  }
  std::string text(std::size_t i) const { return std::string(view(i)); }
  std::optional<std::string> optionalText(std::size_t i) const {
    const std::string_view v = view(i);
    if (v.empty()) return std::nullopt;
    return std::string(v);
  }
  std::optional<std::int64_t> integer(std::size_t i) const { return parseFeedInteger(view(i)); }
  std::optional<double> real(std::size_t i) const { return parseFeedReal(view(i)); }
  const XMLNode* node(std::size_t i) const { return slots_[i]; }

 private:
  std::array<const XMLNode*, kMaxNames> slots_{};
};

std::optional<Instant> timestamp(const FeedDateParser& dates, std::string_view text) {
  if (text.empty()) return std::nullopt;
  return dates.parse(text);
}

// Slot indices follow the order of each table.
constexpr std::array<std::string_view, 9> kPassNames{"ID", "DT", "BB", "LP", "DR", "ST", "IT", "VE", "LT"};

void readPass(const XMLNode& e, const FeedDateParser& dates, Pass& p) {
  const Fields f(e, kPassNames);
  p.id = f.text(0);
  p.rawDate = f.text(1);
  p.date = timestamp(dates, p.rawDate);
  p.bib = f.text(2);
  p.lap = f.integer(3);
  p.driver = f.integer(4);
  p.split = splitFromRaw(f.view(5));
  p.sectionMs = f.integer(6);
  p.speedKmh = f.real(7);
  p.lapMs = f.integer(8);
}

constexpr std::array<std::string_view, 5> kFlagNames{"ID", "DT", "FL", "LV", "FI"};

void readFlag(const XMLNode& e, const FeedDateParser& dates, Flag& r) {
  const Fields f(e, kFlagNames);
  r.id = f.text(0);
  r.rawDate = f.text(1);
  r.date = timestamp(dates, r.rawDate);
  r.flag = f.text(2);
  r.level = f.optionalText(3);
  r.sector = f.optionalText(4);
}

constexpr std::array<std::string_view, 4> kMessageNames{"ID", "DT", "ME", "MT"};

void readMessage(const XMLNode& e, const FeedDateParser& dates, RaceMessage& r) {
  const Fields f(e, kMessageNames);
  r.id = f.text(0);
  r.rawDate = f.text(1);
  r.date = timestamp(dates, r.rawDate);
  r.text = f.text(2);
  r.type = f.optionalText(3);
}

constexpr std::array<std::string_view, 5> kLoopNames{"ID", "DT", "BB", "TID", "TSG"};

void readLoop(const XMLNode& e, const FeedDateParser& dates, LoopCrossing& r) {
  const Fields f(e, kLoopNames);
  r.id = f.text(0);
  r.rawDate = f.text(1);
  r.date = timestamp(dates, r.rawDate);
  r.bib = f.text(2);
  r.loopId = f.optionalText(3);
  r.group = f.optionalText(4);
}

constexpr std::array<std::string_view, 5> kSessionNames{"Competition", "Meeting", "Session", "Track",
                                                        "StartTime"};

void readSession(const XMLNode& e, const FeedDateParser& dates, SessionInfo& r) {
  const Fields f(e, kSessionNames);
  r.competition = f.optionalText(0);
  r.meeting = f.optionalText(1);
  r.session = f.optionalText(2);
  r.track = f.optionalText(3);
  r.rawStartTime = f.optionalText(4);
  if (r.rawStartTime) r.startDate = dates.parse(*r.rawStartTime);
}

constexpr std::array<std::string_view, 5> kDriverNames{"Country", "First", "Last", "Short", "Id"};

// Slots 4..7 are the driver slot elements Driver1..Driver4, read in order.
constexpr std::array<std::string_view, 8> kEntryNames{"Bib",     "Car",     "Class",   "Team",
                                                      "Driver1", "Driver2", "Driver3", "Driver4"};

void readEntry(const XMLNode& e, Entry& r) {
  const Fields f(e, kEntryNames);
  r.bib = f.text(0);
  r.car = f.optionalText(1);
  r.klass = f.optionalText(2);
  r.team = f.optionalText(3);
  for (std::size_t slot = 4; slot < 8; ++slot) {
    const XMLNode* element = f.node(slot);
    if (element == nullptr) continue;
    const Fields d(*element, kDriverNames);
    Driver driver{d.optionalText(0), d.optionalText(1), d.optionalText(2), d.optionalText(3), d.integer(4)};
    if (!driver.isEmpty()) r.drivers.push_back(std::move(driver));
  }
}

constexpr std::array<std::string_view, 12> kResultNames{"Bib",      "Rank",    "Pos",      "StartPos",
                                                        "Laps",     "Time",    "BestTime", "BestLap",
                                                        "LastTime", "LastLap", "Gap",      "Diff"};

void readResult(const XMLNode& e, Result& r) {
  const Fields f(e, kResultNames);
  r.bib = f.text(0);
  r.rank = f.integer(1);
  r.pos = f.integer(2);
  r.startPos = f.integer(3);
  r.laps = f.integer(4);
  r.timeMs = f.integer(5);
  r.bestTimeMs = f.integer(6);
  r.bestLap = f.integer(7);
  r.lastTimeMs = f.integer(8);
  r.lastLap = f.integer(9);
  r.gapMs = f.integer(10);
  r.diffMs = f.integer(11);
}

// A new record of case T at the end of the list.
template <class T>
T& append(std::vector<TimingRecord>& records) {
  return std::get<T>(records.emplace_back(std::in_place_type<T>));
}

enum class RecordKind { none, session, entry, result, pass, flag, message, loop };

// The record an element of FILE stands for. Dispatches on the length first:
// most children of FILE are PASS and RES, so this is one of the hottest
// comparisons of a document.
RecordKind kindOf(std::string_view name) {
  switch (name.size()) {
    case 3:
      if (name == "RES") return RecordKind::result;
      if (name == "TLW") return RecordKind::loop;
      return RecordKind::none;
    case 4:
      switch (name[0]) {
        case 'P':
          return name == "PASS" ? RecordKind::pass : RecordKind::none;
        case 'S':
          return name == "SESS" ? RecordKind::session : RecordKind::none;
        case 'E':
          return name == "ENTR" ? RecordKind::entry : RecordKind::none;
        case 'F':
          return name == "FLAG" ? RecordKind::flag : RecordKind::none;
        case 'M':
          return name == "MSGE" ? RecordKind::message : RecordKind::none;
        default:
          return RecordKind::none;
      }
    default:
      return RecordKind::none;
  }
}

}  // namespace

SwissTimingParser::SwissTimingParser(std::string_view zoneId) : dates_(zoneId) {}

std::expected<std::vector<TimingRecord>, ParseError> SwissTimingParser::parse(std::string_view bytes) const {
  if (bytes.size() > kMaxDocumentBytes)
    return std::unexpected(ParseError::malformed("document too large: " + std::to_string(bytes.size()) +
                                                 " bytes (limit " + std::to_string(kMaxDocumentBytes) + ")"));
  TreeBuilder builder;
  if (auto built = buildTree(bytes, builder); !built) return std::unexpected(std::move(built.error()));

  // A well-formed document has exactly one element under the root.
  const XMLNode* file = builder.root().firstChild("FILE");
  if (file == nullptr) return std::unexpected(ParseError::malformed("missing <FILE> root"));

  std::size_t count = 0;
  for (const XMLNode* c = file->firstChild(); c != nullptr; c = c->nextSibling()) ++count;
  std::vector<TimingRecord> records;
  records.reserve(count);

  for (const XMLNode* c = file->firstChild(); c != nullptr; c = c->nextSibling()) {
    switch (kindOf(c->name())) {
      case RecordKind::none:
        break;
      case RecordKind::session:
        readSession(*c, dates_, append<SessionInfo>(records));
        break;
      case RecordKind::entry:
        readEntry(*c, append<Entry>(records));
        break;
      case RecordKind::result:
        readResult(*c, append<Result>(records));
        break;
      case RecordKind::pass:
        readPass(*c, dates_, append<Pass>(records));
        break;
      case RecordKind::flag:
        readFlag(*c, dates_, append<Flag>(records));
        break;
      case RecordKind::message:
        readMessage(*c, dates_, append<RaceMessage>(records));
        break;
      case RecordKind::loop:
        readLoop(*c, dates_, append<LoopCrossing>(records));
        break;
    }
  }
  return records;
}

}  // namespace pyx

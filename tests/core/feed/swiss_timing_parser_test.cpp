// Swiss Timing update documents in, timing records out.
#include "core/feed/swiss_timing_parser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

namespace pyx {
// Readable failure output. Internal to this file, yet found by argument
// dependent lookup because the unnamed namespace is inline.
inline namespace {

// Generic form for optional fields: PrintToString renders a present value, and an absent one
// prints as a single dash.
template <class T>
void field(std::ostream* os, const char* name, const std::optional<T>& v) {
  *os << ' ' << name << '=';
  if (v)
    *os << testing::PrintToString(*v);
  else
    *os << "-";
}
// Strings are quoted, so leading or trailing blanks show up in failure output where the parser's
// trimming is being checked.
void field(std::ostream* os, const char* name, const std::string& v) {
  *os << ' ' << name << "=\"" << v << '"';
}
// For optional<Instant> this non-template overload is chosen over the template. It prints the bare
// millisecond count, so expected and actual instants can be compared by number.
void field(std::ostream* os, const char* name, const std::optional<Instant>& v) {
  *os << ' ' << name << '=';
  if (v)
    *os << v->time_since_epoch().count() << "ms";
  else
    *os << "-";
}
void field(std::ostream* os, const char* name, const std::optional<Split>& v) {
  *os << ' ' << name << '=' << (v ? rawValue(*v) : "-");
}

// gtest finds these PrintTo overloads through argument dependent lookup and uses them in EXPECT_EQ
// failure messages. Each lists the record's fields by name, separated by blanks.
void PrintTo(const Pass& r, std::ostream* os) {
  *os << "Pass{";
  field(os, "id", r.id), field(os, "date", r.date), field(os, "rawDate", r.rawDate), field(os, "bib", r.bib);
  field(os, "lap", r.lap), field(os, "driver", r.driver), field(os, "split", r.split);
  field(os, "sectionMs", r.sectionMs), field(os, "speedKmh", r.speedKmh), field(os, "lapMs", r.lapMs);
  *os << " }";
}
void PrintTo(const Flag& r, std::ostream* os) {
  *os << "Flag{";
  field(os, "id", r.id), field(os, "date", r.date), field(os, "rawDate", r.rawDate),
      field(os, "flag", r.flag);
  field(os, "level", r.level), field(os, "sector", r.sector);
  *os << " }";
}
void PrintTo(const RaceMessage& r, std::ostream* os) {
  *os << "RaceMessage{";
  field(os, "id", r.id), field(os, "date", r.date), field(os, "rawDate", r.rawDate),
      field(os, "text", r.text);
  field(os, "type", r.type);
  *os << " }";
}
void PrintTo(const LoopCrossing& r, std::ostream* os) {
  *os << "LoopCrossing{";
  field(os, "id", r.id), field(os, "date", r.date), field(os, "rawDate", r.rawDate), field(os, "bib", r.bib);
  field(os, "loopId", r.loopId), field(os, "group", r.group);
  *os << " }";
}
void PrintTo(const Driver& r, std::ostream* os) {
  *os << "Driver{";
  field(os, "country", r.country), field(os, "first", r.first), field(os, "last", r.last);
  field(os, "short", r.short_), field(os, "id", r.id);
  *os << " }";
}
void PrintTo(const Entry& r, std::ostream* os) {
  *os << "Entry{";
  // The drivers vector goes through PrintToString, which reaches PrintTo(const Driver&) above for
  // each element.
  field(os, "bib", r.bib), field(os, "car", r.car), field(os, "klass", r.klass), field(os, "team", r.team);
  *os << " drivers=" << testing::PrintToString(r.drivers) << " }";
}
void PrintTo(const Result& r, std::ostream* os) {
  *os << "Result{";
  field(os, "bib", r.bib), field(os, "rank", r.rank), field(os, "pos", r.pos),
      field(os, "startPos", r.startPos);
  field(os, "laps", r.laps), field(os, "timeMs", r.timeMs), field(os, "bestTimeMs", r.bestTimeMs);
  field(os, "bestLap", r.bestLap), field(os, "lastTimeMs", r.lastTimeMs), field(os, "lastLap", r.lastLap);
  field(os, "gapMs", r.gapMs), field(os, "diffMs", r.diffMs);
  *os << " }";
}
void PrintTo(const SessionInfo& r, std::ostream* os) {
  *os << "SessionInfo{";
  field(os, "competition", r.competition), field(os, "meeting", r.meeting), field(os, "session", r.session);
  field(os, "track", r.track), field(os, "startDate", r.startDate), field(os, "rawStartTime", r.rawStartTime);
  *os << " }";
}

}  // namespace
}  // namespace pyx

namespace pyx {
namespace {

using namespace std::chrono;

// Builds a UTC instant from calendar fields: sys_days gives midnight of that day, then the time of
// day is added. A Brussels summer reading of 16:30:05.120 is therefore expected as utc(..., 14,
// 30, 5, 120).
Instant utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms) {
  return Instant(sys_days(year(y) / month(mo) / day(d)).time_since_epoch() + hours(h) + minutes(mi) +
                 seconds(s) + milliseconds(ms));
}

// Wraps a body in the FILE element that parse requires as the document element.
std::string file(const std::string& body) { return "<FILE>" + body + "</FILE>"; }

// A Pass with only id and bib set and every other field at its default, matching documents that
// carry just ID and BB.
Pass pass(std::string id = "", std::string bib = "") {
  Pass p;
  p.id = std::move(id);
  p.bib = std::move(bib);
  return p;
}

struct DocumentCase {
  const char* name;
  std::string document;
  std::vector<TimingRecord> records;
};

std::vector<DocumentCase> documentCases() {
  std::vector<DocumentCase> cases;
  const auto add = [&](const char* name, std::string doc, std::vector<TimingRecord> records) {
    cases.push_back(DocumentCase{name, std::move(doc), std::move(records)});
  };

  add("empty FILE", "<FILE/>", {});
  add("FILE holding only text", "<FILE>\n  text\n</FILE>", {});
  // Only direct children of FILE with known names become records, in the order they appear. The
  // unknown XYZ is skipped without an error.
  add("known, unknown and known elements, in document order",
      file("<SESS><Session>Race</Session></SESS><XYZ><ID>9</ID></XYZ><PASS><ID>1</ID></PASS>"),
      {SessionInfo{std::nullopt, std::nullopt, "Race", std::nullopt, std::nullopt, std::nullopt}, pass("1")});
  // The PASS under GROUP sits two levels below FILE, so it yields nothing.
  add("record elements nested deeper are not records", file("<GROUP><PASS><ID>1</ID></PASS></GROUP>"), {});
  add("a PASS without children", file("<PASS/>"), {Pass{}});
  // Spaces, tabs, carriage returns and line feeds are all trimmed from both ends of the text.
  add("bib trimmed of blanks and line breaks", file("<PASS><BB> \n\t12\r\n </BB></PASS>"), {pass("", "12")});
  add("bib of blanks only is empty", file("<PASS><BB>   </BB></PASS>"), {Pass{}});
  add("attributes are ignored", "<FILE><PASS BB=\"12\" ID=\"7\"/></FILE>", {Pass{}});
  // Later duplicates of a child are ignored, so BB takes 1 and not 2.
  add("first child of a name counts", file("<PASS><BB>1</BB><BB>2</BB></PASS>"), {pass("", "1")});
  add("the record element's own text and unknown children are ignored",
      file("<PASS>junk<ID>4</ID>more<XX>5</XX></PASS>"), {pass("4")});
  // The lower-case pass is not a record and the lower-case bb is not BB, so the only result is a
  // PASS with no fields.
  add("names are case-sensitive", file("<pass><ID>1</ID></pass><PASS><bb>12</bb></PASS>"), {Pass{}});
  add("entity and character references decode", file("<PASS><ID>a&amp;b&#x41;</ID></PASS>"), {pass("a&bA")});
  add("CDATA text is kept", file("<MSGE><ME><![CDATA[Car <12> & car 7: no further action]]></ME></MSGE>"),
      {RaceMessage{"", std::nullopt, "", "Car <12> & car 7: no further action", std::nullopt}});
  add("comments and processing instructions contribute nothing",
      file("<PASS><ID>a<!-- note -->b<?pi data?>c</ID></PASS><!-- x --><?y?>"), {pass("abc")});
  // The single byte in the declared encoding must come back as the two-byte UTF-8 sequence shown
  // in the expected id.
  add("a declared encoding is turned into UTF-8",
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><FILE><PASS><ID>\xE9</ID></PASS></FILE>",
      {pass("\xC3\xA9")});

  {
    Pass p;
    p.id = "P-1";
    p.rawDate = "24.06.2023 16:30:05.120";
    // Brussels is two hours ahead of UTC in summer, so 16:30:05.120 local is 14:30:05.120 UTC,
    // while rawDate keeps the local text as written. The blanks and line breaks between children
    // are ignored.
    p.date = utc(2023, 6, 24, 14, 30, 5, 120);
    p.bib = "12";
    p.lap = 17;
    p.driver = 2;
    p.split = Split::finish;
    p.sectionMs = 31456;
    p.speedKmh = 245.123;
    p.lapMs = 94512;
    add("a full PASS, summer time",
        file("\n  <PASS>\n    <ID>P-1</ID>\n    <DT>24.06.2023 16:30:05.120</DT>\n    <BB>12</BB>\n    "
             "<LP>17</LP>\n"
             "    <DR>2</DR>\n    <ST>F</ST>\n    <IT>31456</IT>\n    <VE>245.123</VE>\n    <LT>94512</LT>\n"
             "  </PASS>\n"),
        {p});
  }
  {
    Pass p;
    p.rawDate = "15.01.2023 10:00:00.000";
    // In winter the offset is one hour, so 10:00 local becomes 09:00 UTC.
    p.date = utc(2023, 1, 15, 9, 0, 0, 0);
    add("winter time is one hour ahead of UTC", file("<PASS><DT>15.01.2023 10:00:00.000</DT></PASS>"), {p});
  }
  {
    Pass p;
    // The DT text is trimmed before it is stored as rawDate. A format other than the
    // day.month.year form above gives no date.
    p.rawDate = "2023-06-24T16:30:05";
    add("a timestamp in another format keeps its text and has no instant",
        file("<PASS><DT> 2023-06-24T16:30:05 </DT></PASS>"), {p});
  }
  {
    Pass p;
    // +5 reads as 5. Neither 834.0 nor 1:23.456 is a plain integer, so lapMs and sectionMs stay
    // absent.
    p.lap = 5;
    add("integers: a leading plus is fine", file("<PASS><LP>+5</LP><LT>834.0</LT><IT>1:23.456</IT></PASS>"),
        {p});
  }
  {
    Pass p;
    p.lapMs = 834;
    // Blanks around 834 are trimmed and -3 is accepted, but 1 2 has an inner blank and gives no
    // lap.
    p.driver = -3;
    add("integers: plain and negative", file("<PASS><LT> 834 </LT><DR>-3</DR><LP>1 2</LP></PASS>"), {p});
  }
  {
    Pass p;
    p.speedKmh = 1000.0;
    add("reals: exponent form", file("<PASS><VE>1e3</VE></PASS>"), {p});
    // A decimal comma, or any text after the number, rejects the whole value and leaves each PASS
    // empty.
    add("reals: comma or trailing text is no speed",
        file("<PASS><VE>245,5</VE></PASS><PASS><VE>245.5 km/h</VE></PASS>"), {Pass{}, Pass{}});
  }
  add("splits: FIN and lower case are none", file("<PASS><ST>FIN</ST></PASS><PASS><ST>i1</ST></PASS>"),
      {Pass{}, Pass{}});
  {
    Pass a, b, c, d;
    a.split = Split::sector1;
    b.split = Split::sector2;
    c.split = Split::pitOut;
    d.split = Split::pitIn;
    // The padded PO still maps to pitOut, so the text is trimmed before the split is looked up.
    add("splits: each raw text",
        file("<PASS><ST>I1</ST></PASS><PASS><ST>I2</ST></PASS><PASS><ST> PO </ST></PASS>"
             "<PASS><ST>PI</ST></PASS>"),
        {a, b, c, d});
  }
  // Flag level and sector stay text, so 2 is kept as the string "2". The timestamp follows the
  // same local-to-UTC rule as PASS.
  add("FLAG",
      file("<FLAG><ID>F1</ID><DT>24.06.2023 16:30:05.120</DT><FL>YELLOW</FL><LV>2</LV><FI>S3</FI></FLAG>"),
      {Flag{"F1", utc(2023, 6, 24, 14, 30, 5, 120), "24.06.2023 16:30:05.120", "YELLOW", "2", "S3"}});
  // Blank and empty optional texts become absent rather than empty strings, while FL still holds
  // GREEN.
  add("FLAG with empty optional texts", file("<FLAG><FL>GREEN</FL><LV> </LV><FI></FI></FLAG>"),
      {Flag{"", std::nullopt, "", "GREEN", std::nullopt, std::nullopt}});
  add("MSGE", file("<MSGE><ID>M1</ID><DT>bad</DT><ME>Car 7: drive through</ME><MT>PENALTY</MT></MSGE>"),
      {RaceMessage{"M1", std::nullopt, "bad", "Car 7: drive through", "PENALTY"}});
  // One millisecond after local midnight at the new year is still the previous day and year in
  // UTC, because the winter offset is one hour.
  add("TLW",
      file("<TLW><ID>T1</ID><DT>01.01.2024 00:00:00.001</DT><BB>33</BB><TID>L4</TID><TSG>PIT</TSG></TLW>"),
      {LoopCrossing{"T1", utc(2023, 12, 31, 23, 0, 0, 1), "01.01.2024 00:00:00.001", "33", "L4", "PIT"}});
  add("TLW without optional texts", file("<TLW><BB>33</BB></TLW>"),
      {LoopCrossing{"", std::nullopt, "", "33", std::nullopt, std::nullopt}});
  add("SESS",
      file("<SESS><Competition>WEC</Competition><Meeting>Spa</Meeting><Session>Race</Session><Track>Spa-"
           "Francorchamps</Track><StartTime>24.06.2023 16:30:05.120</StartTime></SESS>"),
      {SessionInfo{"WEC", "Spa", "Race", "Spa-Francorchamps", utc(2023, 6, 24, 14, 30, 5, 120),
                   "24.06.2023 16:30:05.120"}});
  // soon is kept as rawStartTime with no startDate. A StartTime of blanks trims to nothing, so
  // that second SESS has every field absent.
  add("SESS with an unreadable start time keeps the text",
      file("<SESS><StartTime>soon</StartTime></SESS><SESS><StartTime>  </StartTime></SESS>"),
      {SessionInfo{std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "soon"},
       SessionInfo{}});
  add("RES",
      file("<RES><Bib>7</Bib><Rank>1</Rank><Pos>2</Pos><StartPos>3</StartPos><Laps>4</Laps><Time>5</Time>"
           "<BestTime>6</BestTime><BestLap>7</BestLap><LastTime>8</LastTime><LastLap>9</LastLap><Gap>10</Gap>"
           "<Diff>-11</Diff></RES>"),
      {Result{"7", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, -11}});
  // Times written as 1:23.456 and gaps such as +1 LAP are not integers, so only the bib survives.
  add("RES with times in minutes and seconds",
      file("<RES><Bib>7</Bib><Time>1:23.456</Time><Gap>+1 LAP</Gap></RES>"), {Result{.bib = "7"}});
  // Slots are read as Driver1 to Driver4 whatever their order in the document, and Driver5 is
  // never read. Driver1 has only a country and an id, so it counts as empty and is dropped,
  // leaving Driver2 then Driver3. The id 2x is not an integer, so Driver2 has no id.
  add("ENTR: empty drivers dropped, slots in order, no fifth slot",
      file("<ENTR><Bib>12</Bib><Car>Porsche 963</Car><Class>HYPERCAR</Class><Team>Penske</Team>"
           "<Driver5><Last>Five</Last></Driver5>"
           "<Driver3><Last>Three</Last><Id>33</Id></Driver3>"
           "<Driver1><Country>BEL</Country><Id>11</Id></Driver1>"
           "<Driver2><Short>TWO</Short><Id>2x</Id></Driver2></ENTR>"),
      {Entry{"12",
             "Porsche 963",
             "HYPERCAR",
             "Penske",
             {Driver{std::nullopt, std::nullopt, std::nullopt, "TWO", std::nullopt},
              Driver{std::nullopt, std::nullopt, "Three", std::nullopt, 33}}}});
  add("ENTR: a driver with every field",
      file("<ENTR><Bib>1</Bib><Driver4><Country>FRA</Country><First>Jean</First><Last>Dupont</Last>"
           "<Short>DUP</Short><Id>4</Id></Driver4></ENTR>"),
      {Entry{"1", std::nullopt, std::nullopt, std::nullopt, {Driver{"FRA", "Jean", "Dupont", "DUP", 4}}}});
  add("ENTR without anything", file("<ENTR/>"), {Entry{}});
  return cases;
}

// ASSERT stops the whole test at the first document that fails to parse, so later cases are not
// checked after such an error.
TEST(SwissTimingParser, DecodesDocuments) {
  const SwissTimingParser parser("Europe/Brussels");
  for (const auto& c : documentCases()) {
    SCOPED_TRACE(c.name);
    const auto got = parser.parse(c.document);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.records);
  }
}

struct ErrorCase {
  const char* name;
  std::string document;
  std::string message;  // exact, or the start of it when `prefix`
  bool prefix;
};

TEST(SwissTimingParser, ReportsMalformedDocuments) {
  const std::vector<ErrorCase> cases = {
      {"empty input", "", "no element found at line 1, column 0", false},
      {"blanks only", "  \n ", "no element found", true},
      {"unclosed FILE", "<FILE><PASS><ID>1</ID></PASS>", "no element found", true},
      {"mismatched tag, records before it are not returned", "<FILE><PASS><ID>1</ID></PASS>\n<X></Y></FILE>",
       "mismatched tag at line 2, column 5", false},
      {"text after the document element", "<FILE/>junk", "junk after document element", true},
      {"undefined entity", "<FILE><PASS><ID>&nbsp;</ID></PASS></FILE>", "undefined entity", true},
      {"invalid UTF-8", "<FILE><PASS><ID>\xC3</ID></PASS></FILE>", "not well-formed", true},
      {"root in lower case", "<file><PASS/></file>", "missing <FILE> root", false},
      {"FILE nested deeper", "<DOC><FILE><PASS/></FILE></DOC>", "missing <FILE> root", false},
      {"another root", "<?xml version=\"1.0\"?>\n<UPDATE/>", "missing <FILE> root", false},
  };
  const SwissTimingParser parser("Europe/Brussels");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parser.parse(c.document);
    ASSERT_FALSE(got.has_value());
    // In each of these cases the kind is malformed and description() returns exactly the message
    // text.
    EXPECT_EQ(got.error().kind, ParseError::Kind::malformed);
    EXPECT_EQ(got.error().description(), got.error().message);
    if (c.prefix)
      EXPECT_EQ(got.error().message.substr(0, c.message.size()), c.message) << got.error().message;
    else
      EXPECT_EQ(got.error().message, c.message);
  }
}

// parse is const and keeps nothing between calls. The same good document gives equal results
// before and after a failed one.
TEST(SwissTimingParser, AFailedDocumentLeavesTheParserAsItWas) {
  const SwissTimingParser parser("Europe/Brussels");
  const std::string good = file("<PASS><ID>1</ID><DT>24.06.2023 16:30:05.120</DT></PASS>");
  const auto before = parser.parse(good);
  ASSERT_TRUE(before.has_value());
  ASSERT_FALSE(parser.parse("<FILE><PASS>").has_value());
  EXPECT_EQ(parser.parse(good), before);
}

TEST(SwissTimingParser, RefusesTooLargeDocumentsBeforeParsing) {
  const SwissTimingParser parser("Europe/Brussels");
  // One byte over the limit, and not XML at all: the size is checked first.
  const std::string huge(SwissTimingParser::kMaxDocumentBytes + 1, 'x');
  const auto got = parser.parse(huge);
  ASSERT_FALSE(got.has_value());
  // The message gives both the input size, 67108865, and the limit, 67108864, which is
  // kMaxDocumentBytes.
  EXPECT_EQ(got.error().message, "document too large: 67108865 bytes (limit 67108864)");
}

TEST(SwissTimingParser, RefusesDocumentsWithTooManyElements) {
  const SwissTimingParser parser("Europe/Brussels");
  std::string doc = "<FILE>";
  // FILE itself counts as an element. FILE plus kMaxElements - 1 empty a elements is exactly
  // kMaxElements and parses; one more a exceeds the 2000000 limit.
  for (std::size_t i = 1; i < SwissTimingParser::kMaxElements; ++i) doc += "<a/>";
  ASSERT_TRUE(parser.parse(doc + "</FILE>").has_value());  // exactly at the limit
  const auto got = parser.parse(doc + "<a/></FILE>");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "document has more than 2000000 elements");
}

// The inner PASS sits 100000 a levels below FILE and is no record, so only the two direct children
// of FILE come back.
TEST(SwissTimingParser, SurvivesDeepNesting) {
  constexpr int kDepth = 100000;
  std::string doc = "<FILE><PASS><ID>1</ID></PASS>";
  // Each level adds 3 bytes for <a> and 4 for </a>, hence 7 per level, plus room for the fixed
  // parts.
  doc.reserve(doc.size() + kDepth * 7 + 64);
  for (int i = 0; i < kDepth; ++i) doc += "<a>";
  doc += "<PASS><ID>deep</ID></PASS>";
  for (int i = 0; i < kDepth; ++i) doc += "</a>";
  doc += "<PASS><ID>2</ID></PASS></FILE>";

  const SwissTimingParser parser("Europe/Brussels");
  const auto got = parser.parse(doc);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, (std::vector<TimingRecord>{pass("1"), pass("2")}));

  // The same depth, unclosed, fails cleanly too.
  EXPECT_FALSE(parser.parse(doc.substr(0, doc.size() / 2)).has_value());
}

// An unknown zone name is not kept. The parser falls back to some other, non-empty zone and
// reports that one instead.
TEST(SwissTimingParser, KeepsItsTimeZone) {
  EXPECT_EQ(SwissTimingParser("Europe/Brussels").timeZone(), "Europe/Brussels");
  const SwissTimingParser fallback("Nowhere/Atlantis");
  EXPECT_NE(fallback.timeZone(), "Nowhere/Atlantis");
  EXPECT_FALSE(fallback.timeZone().empty());
}

}  // namespace
}  // namespace pyx

// JSON writer: number forms, string escaping, UTF-8 checks, key order at
// every level, absent values, and the "{}" outcome of a failed write.
#include "core/base/json_writer.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace pyx {
namespace {

std::string numberText(JsonNumber n) {
  const std::string json = writeJsonObject([&](JsonObjectWriter& o) { o.add("n", n); });
  // A failed write returns "{}", which is shorter than the five-character prefix, so substr(5,
  // ...) would throw out_of_range; returning it as is lets a failure show up as the expected text
  // "{}".
  if (json == "{}") return json;
  // For {"n":245.1}, the size is 11, so substr(5, 5) gives "245.1".
  return json.substr(5, json.size() - 6);  // between {"n": and }
}

// Puts the text in a one-member object under "s", so the tests compare the whole output: both the
// escaping and the "{}" that a failed write gives.
std::string stringJson(std::string_view s) {
  return writeJsonObject([&](JsonObjectWriter& o) { o.add("s", s); });
}

TEST(JsonNumber, FixedAndShortestForms) {
  struct Case {
    JsonNumber number;
    std::string expected;
  };
  // The fixed forms here drop trailing zeros and a bare point, and any value that rounds to zero,
  // even -0.0004, prints as "0". The shortest form always keeps a ".0", and its exponents carry a
  // sign and at least two digits, so 1e-7 gives "1.0e-07".
  const std::vector<Case> cases = {
      {JsonNumber::fixed3(245.123), "245.123"},
      {JsonNumber::fixed3(245.12349), "245.123"},
      {JsonNumber::fixed3(245.1), "245.1"},
      {JsonNumber::fixed3(245.0), "245"},
      {JsonNumber::fixed3(245.0004), "245"},
      {JsonNumber::fixed3(100.0), "100"},  // zeros before the point stay
      {JsonNumber::fixed3(0.0), "0"},
      {JsonNumber::fixed3(-0.0), "0"},
      {JsonNumber::fixed3(-0.0004), "0"},  // rounds to -0.000
      {JsonNumber::fixed3(-1.25), "-1.25"},
      {JsonNumber::fixed3(0.0625), "0.062"},  // exact tie: C rounds to even
      {JsonNumber::fixed3(0.9996), "1"},
      {JsonNumber::fixed3(1e21), "1000000000000000000000"},
      {JsonNumber::fixed3(9007199254740991.0), "9007199254740991"},  // 2^53 - 1
      {JsonNumber::fixed3(4503599627370495.5), "4503599627370495.5"},
      {JsonNumber::fixed3(5e-324), "0"},
      {JsonNumber::fixed3(-0.0005), "-0.001"},  // stored just beyond the tie
      {JsonNumber::fixed3(-2.0625), "-2.062"},
      {JsonNumber::fixed2(0.125), "0.12"},
      {JsonNumber::fixed2(0.375), "0.38"},
      {JsonNumber::fixed2(2.675), "2.67"},  // stored just below 2.675
      {JsonNumber::fixed2(98.5), "98.5"},
      {JsonNumber::fixed2(-0.001), "0"},
      {JsonNumber::shortest(1.0), "1.0"},
      {JsonNumber::shortest(0.25), "0.25"},
      {JsonNumber::shortest(0.1), "0.1"},
      {JsonNumber::shortest(-3.0), "-3.0"},
      {JsonNumber::shortest(-0.0), "-0.0"},
      {JsonNumber::shortest(123456.0), "123456.0"},
      {JsonNumber::shortest(1e21), "1.0e+21"},
      {JsonNumber::shortest(1e-7), "1.0e-07"},
      {JsonNumber::shortest(1.5e300), "1.5e+300"},
      {JsonNumber::shortest(5e-324), "5.0e-324"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(numberText(c.number), c.expected) << static_cast<int>(c.number.form) << " " << c.number.value;
  }
}

TEST(JsonNumber, ShortestReadsBackExactly) {
  std::vector<double> values = {1.0,  0.1,   1e21, 1e-7, 5e-324, std::numeric_limits<double>::max(),
                                -0.0, 1e16, 0.3,  2.0 / 3.0};
  // A fixed seed makes the random values the same on every run.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    // Turning random 64-bit patterns into doubles reaches every exponent, including subnormals;
    // NaN and infinities are skipped because they make the write fail.
    const double v = std::bit_cast<double>(rng());
    if (std::isfinite(v)) values.push_back(v);
  }
  for (const double v : values) {
    const std::string text = numberText(JsonNumber::shortest(v));
    const auto exp = text.find('e');
    // The part before any 'e' must contain a point, so a parser reads "1.0e+21" as a double and
    // never as an integer.
    ASSERT_NE(text.substr(0, exp).find('.'), std::string::npos) << text;
    // Valid JSON for a parser; exact value checked with a correctly rounding
    // reader (the JSON library's own reader may be off by one unit).
    EXPECT_TRUE(boost::json::parse(text).is_double()) << text;
    double back = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), back);
    // from_chars must use up the whole text; anything left over means the writer added characters
    // a number cannot have.
    ASSERT_EQ(r.ptr, text.data() + text.size()) << text;
    // Comparing bit patterns tells -0.0 from 0.0 and finds one-unit errors; comparing the doubles
    // with == would let -0.0 pass as 0.0.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(v)) << text;
  }
}

// The fixed forms must give the value "%.3f" / "%.2f" gives, whatever the
// process locale's decimal point, with no trailing zero or point left over.
TEST(JsonNumber, FixedFormsMatchPrintfRounding) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> dist(-1e6, 1e6);
  for (int i = 0; i < 6000; ++i) {
    double v = dist(rng);
    // Rounding to thousandths and adding 0.0005 puts the value on or next to a "%.3f" rounding
    // tie.
    if (i % 4 == 1) v = std::round(v * 1000) / 1000 + 0.0005;  // near ties
    // Binary fractions: many are exact decimal ties (0.0625, 0.1875, ...).
    if (i % 4 == 2) v = static_cast<double>(rng() % (1 << 20)) / static_cast<double>(1 << (4 + rng() % 12));
    // A mantissa from 1.0 to 1.999 scaled by 2^-70 to 2^69 covers values far too small to show at
    // three places as well as very large ones.
    if (i % 4 == 3) v = std::ldexp(1.0 + static_cast<double>(rng() % 1000) / 1000.0, static_cast<int>(rng() % 140) - 70);
    // Even draws are negated; these are the plain uniform cases and the binary fractions.
    if (i % 2 == 0) v = -v;
    for (const int precision : {2, 3}) {
      const auto number = precision == 3 ? JsonNumber::fixed3(v) : JsonNumber::fixed2(v);
      const std::string text = numberText(number);
      char expected[64];
      std::snprintf(expected, sizeof expected, "%.*f", precision, v);
      // The parsed values are compared, not the text, because "%.3f" keeps trailing zeros that the
      // writer drops: "245.100" against "245.1".
      EXPECT_EQ(std::strtod(text.c_str(), nullptr), std::strtod(expected, nullptr)) << text << " vs " << expected;
      // The trailing-zero check only applies when there is a point, because integers such as "100"
      // end in zero legitimately.
      if (text.find('.') != std::string::npos) {
        EXPECT_NE(text.back(), '0') << text;
      }
      EXPECT_NE(text.back(), '.') << text;
    }
  }
}

TEST(JsonNumber, NonFiniteFailsTheWrite) {
  for (const double v : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity()}) {
    for (const auto number : {JsonNumber::fixed3(v), JsonNumber::fixed2(v), JsonNumber::shortest(v)}) {
      // The valid member "a" that comes before the failing number is dropped as well: the whole
      // output is "{}".
      EXPECT_EQ(writeJsonObject([&](JsonObjectWriter& o) {
                  o.add("a", "kept?");
                  o.add("speed", number);
                }),
                "{}");
    }
  }
}

TEST(JsonString, Escapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", R"({"s":"plain"})"},
      {"", R"({"s":""})"},
      {"12/A", R"({"s":"12\/A"})"},
      {"//", R"({"s":"\/\/"})"},
      {"say \"hi\"", R"({"s":"say \"hi\""})"},
      {"back\\slash", R"({"s":"back\\slash"})"},
      {"\b\f\n\r\t", R"({"s":"\b\f\n\r\t"})"},
      {std::string("\0x", 2), R"({"s":"\u0000x"})"},
      {"\x01\x1f\x0b", R"({"s":"\u0001\u001f\u000b"})"},
      {"\x7f", "{\"s\":\"\x7f\"}"},  // DEL is not a JSON control character
      {"Ölring Straße", "{\"s\":\"Ölring Straße\"}"},
      {"€ 𝄞 日本", "{\"s\":\"€ 𝄞 日本\"}"},
      {"\u2028", "{\"s\":\"\u2028\"}"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(stringJson(input), expected) << input;
  }
}

TEST(JsonString, InvalidUtf8FailsTheWrite) {
  const std::vector<std::string> invalid = {
      "\xff",              // never in UTF-8
      "a\x80",             // stray continuation byte
      "\xc0\xaf",          // overlong "/"
      "\xe0\x80\xaf",      // overlong, three bytes
      "\xed\xa0\x80",      // surrogate U+D800
      "\xf4\x90\x80\x80",  // beyond U+10FFFF
      "\xe2\x82",          // cut short at the end
      "\xe2\x82x",         // cut short in the middle
      "ok\xc3",            // lead byte last
  };
  for (const auto& s : invalid) {
    EXPECT_EQ(stringJson(s), "{}") << testing::PrintToString(s);
    // The same text as a key, in a nested object and in an array fails too.
    EXPECT_EQ(writeJsonObject([&](JsonObjectWriter& o) { o.add(s, 1); }), "{}");
    EXPECT_EQ(writeJsonObject([&](JsonObjectWriter& o) {
                o.add("a", 1);
                o.addObject("o", [&](JsonObjectWriter& inner) { inner.add("x", s); });
              }),
              "{}");
    EXPECT_EQ(writeJsonObject([&](JsonObjectWriter& o) { o.addArray("l", [&](JsonArrayWriter& l) { l.push(s); }); }),
              "{}");
  }
  // Boundary sequences that are valid.
  EXPECT_EQ(stringJson("\xf4\x8f\xbf\xbf\xed\x9f\xbf\xee\x80\x80"),
            "{\"s\":\"\xf4\x8f\xbf\xbf\xed\x9f\xbf\xee\x80\x80\"}");
}

TEST(JsonWriter, AppendKeepsWhatWasThereAndReportsFailure) {
  std::string out = "prefix:";
  // An empty fill appends "{}" and returns true.
  EXPECT_TRUE(appendJsonObject(out, [](JsonObjectWriter&) {}));
  EXPECT_EQ(out, "prefix:{}");  // an empty object is a success
  // A failed fill still appends "{}" and returns false, so the caller has to check the result to
  // tell it apart from an empty object.
  EXPECT_FALSE(appendJsonObject(out, [](JsonObjectWriter& o) {
    o.add("a", "fine");
    o.add("b", "\xff");
  }));
  EXPECT_EQ(out, "prefix:{}{}");
  EXPECT_TRUE(appendJsonObject(out, [](JsonObjectWriter& o) { o.add("a", 1); }));
  EXPECT_EQ(out, R"(prefix:{}{}{"a":1})");
}

TEST(JsonWriter, KeysInCodePointOrderAtEveryLevel) {
  struct Case {
    std::vector<std::string> keys;  // in adding order
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"b", "a", "B", "A"}, R"({"A":0,"B":1,"a":2,"b":3})"},
      {{"tsRaw", "ts", "t"}, R"({"t":0,"ts":1,"tsRaw":2})"},
      {{"ts", "tsRaw"}, R"({"ts":0,"tsRaw":1})"},
      // "/" (0x2F) sorts before "0" although its escaped form "\/" would not.
      {{"a0", "a/"}, R"({"a\/":0,"a0":1})"},
      // A control character sorts first although "\u0001" starts with "\".
      {{" ", "\x01"}, R"({"\u0001":0," ":1})"},
      {{"é", "z", "Z"}, "{\"Z\":0,\"z\":1,\"é\":2}"},
      // Code points beyond U+FFFF after U+FF61 (UTF-16 order would differ).
      {{"𝄞", "｡"}, "{\"｡\":0,\"𝄞\":1}"},
      {{"only"}, R"({"only":0})"},
  };
  for (const auto& c : cases) {
    // Values follow the expected (sorted) order, so a key and its value must
    // travel together for the text to match.
    std::vector<std::string> sorted = c.keys;
    // std::sort on std::string compares bytes as unsigned char. For UTF-8 this is the same as code
    // point order, which is why the reference order is correct for "é" and "𝄞".
    std::sort(sorted.begin(), sorted.end());
    const std::string json = writeJsonObject([&](JsonObjectWriter& o) {
      for (const auto& k : c.keys) {
        // Each value is the key's index in sorted order, so {"b","a"} writes b:1 and a:0. The
        // output only reads 0, 1, 2, ... if each value moves together with its key.
        o.add(k, std::find(sorted.begin(), sorted.end(), k) - sorted.begin());
      }
    });
    EXPECT_EQ(json, c.expected);
  }
}

TEST(JsonWriter, NestedObjectsAndArraysKeepTheirOwnOrder) {
  const std::string json = writeJsonObject([](JsonObjectWriter& o) {
    o.add("z", true);
    // A value full of commas, quotes and brackets must still come out as one escaped string.
    o.add("q", "a,\"}],{\\");  // separators inside a value do not split members
    o.addObject("m", [](JsonObjectWriter& m) {
      m.add("y", false);
      m.addObject("inner", [](JsonObjectWriter& i) {
        i.add("b", "2/2");
        i.add("a", "1");
      });
      // An empty optional is left out completely: "m" has no "x" in the expected text.
      m.add("x", std::optional<std::string>{});
    });
    o.addArray("a", [](JsonArrayWriter& a) {
      a.push("second");  // array elements keep pushing order
      a.push("first");
      a.pushObject([](JsonObjectWriter& e) {
        e.add("short", "VER");
        e.add("id", 33);
        e.add("country", "NED");
      });
      a.pushArray([](JsonArrayWriter&) {});
      a.push(JsonNumber::fixed2(1.5));
      a.push(false);
    });
    o.addArray("empty", [](JsonArrayWriter&) {});
    o.addObject("none", [](JsonObjectWriter&) {});
  });
  // The top-level and inner keys are sorted, while the array keeps its push order and only sorts
  // the keys inside its own object.
  EXPECT_EQ(json,
            R"({"a":["second","first",{"country":"NED","id":33,"short":"VER"},[],1.5,false],)"
            R"("empty":[],"m":{"inner":{"a":"1","b":"2\/2"},"y":false},"none":{},"q":"a,\"}],{\\","z":true})");
}

TEST(JsonWriter, LongTextsAndManyEscapesGrowTheBuffer) {
  std::string text;
  // The 3000 pieces mix bytes that need escaping, multibyte characters and plain ASCII, so the
  // output is much longer than the input.
  for (int i = 0; i < 3000; ++i) text += i % 7 == 0 ? "/\x01\"" : (i % 5 == 0 ? "é𝄞" : "abcdefghij");
  std::string out = "kept";
  ASSERT_TRUE(appendJsonObject(
      out,
      [&](JsonObjectWriter& o) {
        // Keys are added from "30" down to "1", so the writer has to reorder the long values as
        // well.
        for (int i = 30; i > 0; --i) o.add(std::to_string(i), text);  // out of order, so reordered too
      },
      16));
  ASSERT_EQ(out.substr(0, 4), "kept");
  // Parsing starts after "kept", so it also checks that the prefix was left in place.
  const boost::json::object parsed = boost::json::parse(out.substr(4)).as_object();
  ASSERT_EQ(parsed.size(), 30u);
  for (const auto& member : parsed) EXPECT_EQ(member.value().as_string(), text);
  // In byte order a shorter prefix sorts first, so "1" < "10" < "11" < ... < "19" < "2".
  EXPECT_EQ(parsed.begin()->key(), "1");  // "1" < "10" < "11" ... in byte order
  EXPECT_EQ((parsed.begin() + 1)->key(), "10");
}

TEST(JsonWriter, ThrowingFillLeavesTheTargetAsItWas) {
  std::string out = "before";
  EXPECT_THROW(appendJsonObject(out,
                                [](JsonObjectWriter& o) {
                                  o.add("a", 1);
                                  throw std::runtime_error("fill failed");
                                }),
               std::runtime_error);
  // A throwing fill passes its exception through and appends nothing, not even "{}" as a failed
  // write does.
  EXPECT_EQ(out, "before");
}

TEST(JsonWriter, RepeatedKeysKeepAddingOrder) {
  const std::string json = writeJsonObject([](JsonObjectWriter& o) {
    o.add("b", 1);
    o.add("a", 0);
    o.add("b", 2);
  });
  // Duplicate keys are both written, and equal keys keep the order in which they were added.
  EXPECT_EQ(json, R"({"a":0,"b":1,"b":2})");
}

TEST(JsonWriter, ScalarsAndAbsentValues) {
  const std::string json = writeJsonObject([](JsonObjectWriter& o) {
    o.add("bool", true);
    o.add("i64max", std::numeric_limits<std::int64_t>::max());
    o.add("i64min", std::numeric_limits<std::int64_t>::min());
    o.add("int", -7);
    o.add("missingInt", std::optional<std::int64_t>{});
    o.add("missingNumber", std::optional<JsonNumber>{});
    o.add("missingText", std::optional<std::string>{});
    o.add("presentInt", std::optional<std::int64_t>{0});
    o.add("presentText", std::optional<std::string>{""});
    o.add("u64max", std::numeric_limits<std::uint64_t>::max());
    o.add("unsigned", 3u);
  });
  EXPECT_EQ(json,
            R"({"bool":true,"i64max":9223372036854775807,"i64min":-9223372036854775808,"int":-7,)"
            R"("presentInt":0,"presentText":"","u64max":18446744073709551615,"unsigned":3})");
}

TEST(JsonWriter, IntegersAtEveryDigitCount) {
  std::vector<std::uint64_t> values = {0, 1, 9, 10, 99, 100, 1718445600123, std::numeric_limits<std::uint64_t>::max()};
  // The loop runs from 1 to 1e18, and the last product, 1e19, still fits in uint64, so the loop
  // cannot overflow. The values around each power cover every digit count up to 19; uint64 max
  // adds the 20-digit case.
  for (std::uint64_t power = 1; power <= 1000000000000000000ULL; power *= 10) {
    values.insert(values.end(), {power - 1, power, power + 1, power * 10 - 1});
  }
  std::mt19937_64 rng(5);
  // Shifting right by 0 to 63 bits spreads the random values over every size.
  for (int i = 0; i < 1000; ++i) values.push_back(rng() >> (rng() % 64));
  for (const std::uint64_t u : values) {
    // Converting to int64 wraps values above the int64 maximum to negatives, so the signed
    // overload gets negative numbers of every size too.
    const auto s = static_cast<std::int64_t>(u);
    EXPECT_EQ(writeJsonObject([&](JsonObjectWriter& o) { o.add("u", u); }), R"({"u":)" + std::to_string(u) + "}");
    EXPECT_EQ(writeJsonObject([&](JsonObjectWriter& o) { o.add("s", s); }), R"({"s":)" + std::to_string(s) + "}");
  }
}

TEST(JsonWriter, OutputParsesAsJson) {
  // A mixed document, out of order and with every escape, read back by an
  // independent parser.
  const std::string json = writeJsonObject([](JsonObjectWriter& o) {
    o.add("text", std::string("\"\\/\b\f\n\r\t\x01 é"));
    o.add("n", JsonNumber::shortest(1e21));
    o.addArray("l", [](JsonArrayWriter& l) {
      l.pushObject([](JsonObjectWriter& e) { e.add("k", JsonNumber::fixed3(-0.0)); });
    });
  });
  const boost::json::value v = boost::json::parse(json);
  EXPECT_EQ(v.at("text").as_string(), std::string("\"\\/\b\f\n\r\t\x01 é"));
  EXPECT_EQ(v.at("n").as_double(), 1e21);
  // fixed3(-0.0) is written as "0", with no point, so the parser reads it as an integer; as_double
  // would throw here.
  EXPECT_EQ(v.at("l").at(0).at("k").as_int64(), 0);
}

}  // namespace
}  // namespace pyx

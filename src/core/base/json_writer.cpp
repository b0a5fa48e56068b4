// The JSON writer's token output, member ordering and number texts.
#include "core/base/json_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/base/utf8.h"

namespace pyx {
namespace {

// What a byte needs inside a JSON string.
enum ByteClass : unsigned char { kPlain, kEscape, kMultiByte };

constexpr std::array<unsigned char, 256> kByteClass = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = kEscape;
  table['"'] = kEscape;
  table['\\'] = kEscape;
  table['/'] = kEscape;
  for (int c = 0x80; c < 0x100; ++c) table[c] = kMultiByte;
  return table;
}();

// Whether none of the eight bytes needs attention: no control character,
// no '"', '\\' or '/', nothing outside ASCII.
constexpr bool allPlain(std::uint64_t x) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const auto hasZeroByte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const std::uint64_t below0x20 = (x - kOnes * 0x20) & ~x & kHigh;
  return ((x & kHigh) | below0x20 | hasZeroByte(x ^ (kOnes * '"')) | hasZeroByte(x ^ (kOnes * '\\')) |
          hasZeroByte(x ^ (kOnes * '/'))) == 0;
}

// Copies n bytes; short copies (keys, UTF-8 sequences) are done with a few
// overlapping word moves instead of a library call.
inline void copySmall(char* dst, const void* source, std::size_t n) {
  const auto* src = static_cast<const char*>(source);
  if (n >= 8 && n <= 16) {
    std::uint64_t head, tail;
    std::memcpy(&head, src, 8);
    std::memcpy(&tail, src + n - 8, 8);
    std::memcpy(dst, &head, 8);
    std::memcpy(dst + n - 8, &tail, 8);
  } else if (n >= 4 && n < 8) {
    std::uint32_t head, tail;
    std::memcpy(&head, src, 4);
    std::memcpy(&tail, src + n - 4, 4);
    std::memcpy(dst, &head, 4);
    std::memcpy(dst + n - 4, &tail, 4);
  } else if (n > 0 && n < 4) {
    dst[0] = src[0];
    dst[n / 2] = src[n / 2];
    dst[n - 1] = src[n - 1];
  } else if (n > 16) {
    std::memcpy(dst, src, n);
  }
}

constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

constexpr std::array<std::uint64_t, 20> kPowersOf10 = [] {
  std::array<std::uint64_t, 20> powers{};
  std::uint64_t p = 1;
  for (auto& power : powers) {
    power = p;
    p *= 10;
  }
  return powers;
}();

// Decimal digits of value at p, two at a time from the end; returns the end.
char* writeDigits(char* p, std::uint64_t value) {
  // Digit count from the bit length (1233 / 4096 ~ log10 2), corrected once.
  const int estimate = (std::bit_width(value | 1) * 1233) >> 12;
  const int digits = estimate + (value >= kPowersOf10[static_cast<std::size_t>(estimate)] ? 1 : 0);
  char* const end = p + std::max(digits, 1);
  char* q = end;
  while (value >= 100) {
    const auto pair = static_cast<std::size_t>(value % 100) * 2;
    value /= 100;
    q -= 2;
    q[0] = kDigitPairs[pair];
    q[1] = kDigitPairs[pair + 1];
  }
  if (value >= 10) {
    const auto pair = static_cast<std::size_t>(value) * 2;
    q[-2] = kDigitPairs[pair];
    q[-1] = kDigitPairs[pair + 1];
  } else {
    q[-1] = static_cast<char>('0' + value);
  }
  return end;
}

// Writes the escape sequence of c at p; returns the end.
char* writeEscape(char* p, unsigned char c) {
  *p++ = '\\';
  switch (c) {
    case '"': *p++ = '"'; break;
    case '\\': *p++ = '\\'; break;
    case '/': *p++ = '/'; break;
    case '\b': *p++ = 'b'; break;
    case '\f': *p++ = 'f'; break;
    case '\n': *p++ = 'n'; break;
    case '\r': *p++ = 'r'; break;
    case '\t': *p++ = 't'; break;
    default: {
      constexpr char kHex[] = "0123456789abcdef";
      *p++ = 'u';
      *p++ = '0';
      *p++ = '0';
      *p++ = kHex[c >> 4];
      *p++ = kHex[c & 0xF];
    }
  }
  return p;
}

// The next byte of the unescaped text of an escaped key (as the writer
// produced it), advancing i past its escaped form.
unsigned char unescapedByte(std::string_view escaped, std::size_t& i) {
  const char c = escaped[i++];
  if (c != '\\') return static_cast<unsigned char>(c);
  const char kind = escaped[i++];
  switch (kind) {
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'u': {
      // Only "\u00XX" for bytes below 0x20 is ever written.
      unsigned value = 0;
      std::from_chars(escaped.data() + i + 2, escaped.data() + i + 4, value, 16);
      i += 4;
      return static_cast<unsigned char>(value);
    }
    default: return static_cast<unsigned char>(kind);  // '"', '\\', '/'
  }
}

// Byte order of two short texts. Keys usually differ in their first byte; an
// inline loop beats a library memcmp call there.
int compareBytes(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[i]);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Orders two escaped keys by their unescaped bytes, which for UTF-8 is
// code-point order. Escaping does not keep that order ("\/" sorts after
// letters, "/" before digits), so escaped keys are decoded on the way.
int compareEscapedKeys(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const unsigned char ca = unescapedByte(a, i);
    const unsigned char cb = unescapedByte(b, j);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

// Offset just past the JSON string whose opening quote is at p.
const char* skipString(const char* p) {
  ++p;
  while (*p != '"') p += *p == '\\' ? 2 : 1;
  return p + 1;
}

// A fixed-point text with its trailing fractional zeros and a bare trailing
// point removed; a negative zero loses its sign.
std::size_t trimFixed(char* first, char* last) {
  if (std::memchr(first, '.', static_cast<std::size_t>(last - first)) != nullptr) {
    while (last[-1] == '0') --last;
    if (last[-1] == '.') --last;
  }
  if (last - first == 2 && first[0] == '-' && first[1] == '0') {
    first[0] = '0';
    return 1;
  }
  return static_cast<std::size_t>(last - first);
}

// |value| * scale rounded to the nearest integer, exact ties to even: the
// digits "%.Nf" prints for scale 10^N, without going through a decimal
// expansion. Only for |value| < 2^53, so that mantissa * scale fits.
std::uint64_t scaledRounded(double value, std::uint64_t scale) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const auto biased = static_cast<int>((bits >> 52) & 0x7FF);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  // value = mantissa * 2^exponent, with exponent <= 0 below 2^53.
  const std::uint64_t mantissa = biased == 0 ? fraction : fraction | (std::uint64_t{1} << 52);
  const int shift = biased == 0 ? 1074 : 1075 - biased;
  const std::uint64_t scaled = mantissa * scale;  // < 2^63
  if (shift == 0) return scaled;
  if (shift >= 64) return 0;  // below 2^-11 * scale: under one half
  const std::uint64_t quotient = scaled >> shift;
  const std::uint64_t rest = scaled & ((std::uint64_t{1} << shift) - 1);
  const std::uint64_t half = std::uint64_t{1} << (shift - 1);
  return quotient + ((rest > half || (rest == half && (quotient & 1) != 0)) ? 1 : 0);
}

// "%.Nf" of value with trailing fractional zeros and a bare point dropped,
// and no sign on a zero, written at p; returns the end.
char* writeFixed(char* p, double value, int decimals) {
  constexpr double kExact = 9007199254740992.0;  // 2^53
  if (std::fabs(value) >= kExact) {
    // Whole numbers already; the library's exact conversion handles them.
    const auto r = std::to_chars(p, p + 340, value, std::chars_format::fixed, decimals);
    return p + trimFixed(p, r.ptr);
  }
  const std::uint64_t scale = decimals == 3 ? 1000 : 100;
  const std::uint64_t n = scaledRounded(value, scale);
  if (n != 0 && std::signbit(value)) *p++ = '-';
  p = writeDigits(p, n / scale);
  std::uint64_t fraction = n % scale;
  if (fraction == 0) return p;
  int digits = decimals;
  while (fraction % 10 == 0) {
    fraction /= 10;
    --digits;
  }
  *p++ = '.';
  for (int i = digits - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  return p + digits;
}

}  // namespace

namespace detail {

JsonSink::JsonSink(std::string& target, std::size_t reserveBytes) : out_(target), mark_(target.size()) {
  const std::size_t size = std::max(out_.capacity(), mark_ + std::max<std::size_t>(reserveBytes, 16));
  // The bytes past the cursor are scratch space until the write ends. The
  // string may be made longer than asked (GCC 12 passes the grown capacity
  // to the operation); all of it is usable.
  out_.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
  begin_ = out_.data();
  cursor_ = begin_ + mark_;
  limit_ = begin_ + out_.size();
}

JsonSink::~JsonSink() {
  // Without finish() (an exception out of a fill callback) the partial
  // object is dropped.
  out_.resize(finished_ ? offset() : mark_);
}

void JsonSink::grow(std::size_t n) {
  const std::size_t used = offset();
  const std::size_t size = std::max(out_.size() * 2, used + n);
  out_.resize_and_overwrite(size, [](char*, std::size_t k) { return k; });
  begin_ = out_.data();
  cursor_ = begin_ + used;
  limit_ = begin_ + out_.size();
}

bool JsonSink::finish() {
  if (failed) {
    cursor_ = begin_ + mark_;
    put('{');
    put('}');
  }
  finished_ = true;
  return !failed;
}

bool JsonSink::writeString(std::string_view text) {
  // Room for the text unescaped and both quotes; each escape asks for more.
  char* p = room(text.size() + 2);
  *p++ = '"';
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = in + text.size();
  bool escaped = false;
  while (in < end) {
    // Eight plain bytes at a time, then byte by byte up to the next byte
    // that needs attention.
    while (end - in >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, in, 8);
      if (!allPlain(chunk)) break;
      std::memcpy(p, in, 8);
      p += 8;
      in += 8;
    }
    while (in < end && kByteClass[*in] == kPlain) *p++ = static_cast<char>(*in++);
    if (in == end) break;

    const unsigned char c = *in;
    if (kByteClass[c] == kEscape) {
      advanceTo(p);
      p = room(static_cast<std::size_t>(end - in) + 6 + 1);
      p = writeEscape(p, c);
      escaped = true;
      ++in;
      continue;
    }
    const int sequence = utf8Sequence(in, end);
    const std::size_t len = sequence > 0 ? static_cast<std::size_t>(sequence) : 0;
    if (len == 0) {
      // Keep the output well formed; the whole write is thrown away.
      failed = true;
      break;
    }
    copySmall(p, in, len);
    p += len;
    in += len;
  }
  *p++ = '"';
  advanceTo(p);
  return escaped;
}

void JsonSink::writeSigned(std::int64_t value) {
  char* p = room(24);
  auto magnitude = static_cast<std::uint64_t>(value);
  if (value < 0) {
    *p++ = '-';
    magnitude = 0 - magnitude;  // also right for the most negative value
  }
  advanceTo(writeDigits(p, magnitude));
}

void JsonSink::writeUnsigned(std::uint64_t value) { advanceTo(writeDigits(room(24), value)); }

void JsonSink::writeBool(bool value) {
  const std::string_view text = value ? "true" : "false";
  char* p = room(text.size());
  std::memcpy(p, text.data(), text.size());
  advanceTo(p + text.size());
}

void JsonSink::writeNumber(JsonNumber number) {
  if (!std::isfinite(number.value)) {
    failed = true;
    put('0');
    return;
  }
  // The largest double in fixed notation has 309 integer digits; the
  // shortest form needs at most 24 characters plus the inserted ".0". The
  // text is made aside so the output only grows by what is written.
  char buf[352];
  char* last = buf;
  switch (number.form) {
    case JsonNumber::Form::fixed3:
    case JsonNumber::Form::fixed2: {
      last = writeFixed(buf, number.value, number.form == JsonNumber::Form::fixed3 ? 3 : 2);
      break;
    }
    case JsonNumber::Form::shortest: {
      last = std::to_chars(buf, buf + sizeof buf - 2, number.value).ptr;
      char* const exponent = std::find(buf, last, 'e');
      if (std::find(buf, exponent, '.') == exponent) {
        // No fractional digit: insert ".0" before any exponent.
        std::memmove(exponent + 2, exponent, static_cast<std::size_t>(last - exponent));
        exponent[0] = '.';
        exponent[1] = '0';
        last += 2;
      }
      break;
    }
  }
  const auto len = static_cast<std::size_t>(last - buf);
  char* const p = room(len);
  std::memcpy(p, buf, len);
  advanceTo(p + len);
}

}  // namespace detail

JsonObjectWriter::JsonObjectWriter(detail::JsonSink& sink) : sink_(sink), start_(sink.offset()) { sink_.put('{'); }

void JsonObjectWriter::beginMember(JsonKey key) {
  // Keys are mostly short plain ASCII: separator, quoted key and colon go in
  // with one room check. Anything else takes the general string path.
  const std::string_view text = key.text();
  char* p = sink_.room(text.size() + 4);
  if (!empty_) *p++ = ',';
  char* const quote = p;
  *p++ = '"';
  const char* const keyBegin = p;
  bool plain = key.plain();
  if (plain) {
    copySmall(p, text.data(), text.size());
    p += text.size();
  } else {
    plain = true;
    for (const char c : text) {
      if (kByteClass[static_cast<unsigned char>(c)] != kPlain) {
        plain = false;
        break;
      }
      *p++ = c;
    }
  }
  std::size_t keyStart;
  bool escaped = false;
  if (plain) {
    keyStart = static_cast<std::size_t>(keyBegin - sink_.at(0));
    *p++ = '"';
    sink_.advanceTo(p);
  } else {
    sink_.advanceTo(quote);
    keyStart = sink_.offset() + 1;
    escaped = sink_.writeString(text);
  }
  const std::size_t keyLength = sink_.offset() - 1 - keyStart;
  if (!empty_ && inOrder_) {
    const std::string_view last(sink_.at(lastKey_), lastKeyLength_);
    const std::string_view next(sink_.at(keyStart), keyLength);
    const int order = escaped || lastKeyEscaped_ ? compareEscapedKeys(last, next) : compareBytes(last, next);
    inOrder_ = order <= 0;
  }
  lastKey_ = keyStart;
  lastKeyLength_ = keyLength;
  lastKeyEscaped_ = escaped;
  empty_ = false;
  sink_.put(':');
}

void JsonObjectWriter::add(JsonKey key, std::string_view value) {
  beginMember(key);
  sink_.writeString(value);
}

void JsonObjectWriter::add(JsonKey key, JsonNumber value) {
  beginMember(key);
  sink_.writeNumber(value);
}

// Finds the members again in the text written so far (nested values are
// complete by now) and rewrites them in key order. Only objects whose keys
// were added out of order get here.
void JsonObjectWriter::reorderMembers() {
  const char* const bodyBegin = sink_.at(start_ + 1);
  const char* const bodyEnd = sink_.at(sink_.offset());

  struct Span {
    std::string_view key;     // escaped, without quotes
    std::string_view member;  // key, colon and value
  };
  std::vector<Span> spans;
  for (const char* p = bodyBegin; p < bodyEnd;) {
    const char* const memberBegin = p;
    const char* const keyEnd = skipString(p);
    p = keyEnd + 1;  // past the colon
    int depth = 0;
    while (p < bodyEnd && !(depth == 0 && *p == ',')) {
      if (*p == '"') {
        p = skipString(p);
        continue;
      }
      if (*p == '{' || *p == '[') ++depth;
      if (*p == '}' || *p == ']') --depth;
      ++p;
    }
    spans.push_back({std::string_view(memberBegin + 1, static_cast<std::size_t>(keyEnd - 1 - (memberBegin + 1))),
                     std::string_view(memberBegin, static_cast<std::size_t>(p - memberBegin))});
    if (p < bodyEnd) ++p;  // past the comma
  }
  std::stable_sort(spans.begin(), spans.end(),
                   [](const Span& a, const Span& b) { return compareEscapedKeys(a.key, b.key) < 0; });

  // Same members and commas, so the same length: rebuilt aside, copied back.
  std::string body;
  body.reserve(static_cast<std::size_t>(bodyEnd - bodyBegin));
  for (const auto& span : spans) {
    if (!body.empty()) body.push_back(',');
    body.append(span.member);
  }
  std::memcpy(sink_.at(start_ + 1), body.data(), body.size());
}

void JsonObjectWriter::close() {
  if (!inOrder_) reorderMembers();
  sink_.put('}');
}

JsonArrayWriter::JsonArrayWriter(detail::JsonSink& sink) : sink_(sink) { sink_.put('['); }

void JsonArrayWriter::beginElement() {
  if (!empty_) sink_.put(',');
  empty_ = false;
}

void JsonArrayWriter::push(std::string_view value) {
  beginElement();
  sink_.writeString(value);
}

void JsonArrayWriter::push(JsonNumber value) {
  beginElement();
  sink_.writeNumber(value);
}

void JsonArrayWriter::close() { sink_.put(']'); }

}  // namespace pyx

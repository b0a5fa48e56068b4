// The one JSON writer of the bridge: timing payloads, command acknowledgements,
// the status message and the device report are all written with it. Output is
// compact UTF-8; object keys come out in code-point order at every level,
// whatever order the caller adds them in; "/" is written as "\/"; absent
// optionals are left out, never null. A string that is not valid UTF-8 or a
// number that is not finite fails the whole write, which then yields "{}".
// Streams into one std::string without building a document.
// Thread rule: a write runs on the calling thread; writers handed to fill
// callbacks are valid only inside that callback.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pyx {

// A real number together with the text form it is written in.
//  fixed3:   "%.3f" (C rounding), then trailing zeros and a trailing point
//            dropped: 245.100 -> 245.1, 245.000 -> 245, -0.000 -> 0.
//  fixed2:   the same with two decimal places.
//  shortest: the shortest text that reads back as the same double, with at
//            least one digit after the point: 1 -> 1.0, 1e21 -> 1.0e+21.
struct JsonNumber {
  enum class Form { fixed3, fixed2, shortest };

  double value = 0;
  Form form = Form::shortest;

  static constexpr JsonNumber fixed3(double v) { return {v, Form::fixed3}; }
  static constexpr JsonNumber fixed2(double v) { return {v, Form::fixed2}; }
  static constexpr JsonNumber shortest(double v) { return {v, Form::shortest}; }
};

namespace detail {

// State of one write, shared by the writers of all nesting levels. While a
// write runs, the target string is sized to its capacity and written through
// a cursor (no per-token bookkeeping by std::string); finish() or the
// destructor cut it back to what was written.
class JsonSink {
 public:
  JsonSink(std::string& target, std::size_t reserveBytes);
  ~JsonSink();
  JsonSink(const JsonSink&) = delete;
  JsonSink& operator=(const JsonSink&) = delete;

  // Room for n more bytes at the cursor.
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(limit_ - cursor_) < n) grow(n);
    return cursor_;
  }
  void advanceTo(char* p) { cursor_ = p; }
  void put(char c) {
    room(1);
    *cursor_++ = c;
  }
  // Offsets stay valid when the buffer moves; pointers do not.
  std::size_t offset() const { return static_cast<std::size_t>(cursor_ - begin_); }
  char* at(std::size_t offset) const { return begin_ + offset; }

  // Writes a quoted, escaped string; returns whether an escape was needed.
  bool writeString(std::string_view text);
  void writeSigned(std::int64_t value);
  void writeUnsigned(std::uint64_t value);
  void writeBool(bool value);
  void writeNumber(JsonNumber number);

  // Ends the write: the string holds what was appended, or "{}" in its place
  // when the write failed. Returns whether it succeeded.
  bool finish();

  bool failed = false;

 private:
  void grow(std::size_t n);

  std::string& out_;
  std::size_t mark_;  // size of the string before this write
  char* begin_;       // out_.data()
  char* cursor_;
  char* limit_;
  bool finished_ = false;
};

// Character types are text, not numbers: they are kept out of the integer
// overloads so add(key, 'x') does not quietly write 120.
template <class T>
concept JsonInteger =
    std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
    !std::same_as<T, signed char> && !std::same_as<T, unsigned char> && !std::same_as<T, wchar_t> &&
    !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

}  // namespace detail

// An object key. A string literal is checked once, at compile time, for
// bytes that would need escaping, so writing it is a plain copy; any other
// text (std::string, std::string_view) is checked as it is written. A
// runtime const char* must be wrapped in std::string_view.
class JsonKey {
 public:
  template <std::size_t N>
  consteval JsonKey(const char (&literal)[N])
      : data_(literal), size_((N - 1) | (isPlain(std::string_view(literal, N - 1)) ? kPlainBit : 0)) {}
  constexpr JsonKey(std::string_view text) : data_(text.data()), size_(text.size()) {}
  JsonKey(const std::string& text) : data_(text.data()), size_(text.size()) {}

  constexpr std::string_view text() const { return {data_, size_ & ~kPlainBit}; }
  // Known to be printable ASCII without '"', '\\' or '/'.
  constexpr bool plain() const { return (size_ & kPlainBit) != 0; }

 private:
  // Kept to two words so a key travels in registers; the flag sits in the
  // size's top bit, which no real text reaches.
  static constexpr std::size_t kPlainBit = std::size_t{1} << (sizeof(std::size_t) * 8 - 1);

  static constexpr bool isPlain(std::string_view text) {
    for (const char c : text) {
      if (c < 0x20 || c > 0x7E || c == '"' || c == '\\' || c == '/') return false;
    }
    return true;
  }

  const char* data_;
  std::size_t size_;
};

class JsonArrayWriter;
class JsonObjectWriter;

template <class Fill>
bool appendJsonObject(std::string& out, Fill&& fill, std::size_t reserveBytes = 128);

// Writes the members of one object. Obtained from writeJsonObject,
// appendJsonObject, addObject or JsonArrayWriter::pushObject; never built by
// hand. Adding keys already in code-point order costs one comparison per key;
// otherwise the members are reordered once when the object closes. Each key
// should be added once: a repeated key is written twice, in adding order.
class JsonObjectWriter {
 public:
  JsonObjectWriter(const JsonObjectWriter&) = delete;
  JsonObjectWriter& operator=(const JsonObjectWriter&) = delete;

  // A string member. Fails the write when the text is not valid UTF-8.
  void add(JsonKey key, std::string_view value);
  void add(JsonKey key, const char* value) { add(key, std::string_view(value)); }

  // An integer member, written exactly (any width, signed or unsigned).
  template <detail::JsonInteger T>
  void add(JsonKey key, T value) {
    beginMember(key);
    if constexpr (std::signed_integral<T>) {
      sink_.writeSigned(static_cast<std::int64_t>(value));
    } else {
      sink_.writeUnsigned(static_cast<std::uint64_t>(value));
    }
  }

  // true or false. Only a real bool binds here (no pointer or number
  // silently turned into a boolean).
  template <std::same_as<bool> B>
  void add(JsonKey key, B value) {
    beginMember(key);
    sink_.writeBool(value);
  }

  // A real number in the chosen form. Fails the write when not finite.
  // Plain doubles are refused at compile time: the form must be chosen.
  void add(JsonKey key, JsonNumber value);
  void add(JsonKey key, double) = delete;
  void add(JsonKey key, float) = delete;

  // Any of the above wrapped in std::optional: no member at all when absent.
  template <class T>
  void add(JsonKey key, const std::optional<T>& value) {
    if (value) add(key, *value);
  }

  // A nested object, filled by fill(JsonObjectWriter&); its keys are ordered
  // on their own, like the outer ones.
  template <class Fill>
  void addObject(JsonKey key, Fill&& fill);

  // A nested array, filled by fill(JsonArrayWriter&). Always written, even
  // when fill pushes nothing.
  template <class Fill>
  void addArray(JsonKey key, Fill&& fill);

 private:
  friend class JsonArrayWriter;
  template <class Fill>
  friend bool appendJsonObject(std::string& out, Fill&& fill, std::size_t reserveBytes);

  explicit JsonObjectWriter(detail::JsonSink& sink);
  void beginMember(JsonKey key);
  void close();
  void reorderMembers();

  detail::JsonSink& sink_;
  std::size_t start_;         // offset of the opening brace
  std::size_t lastKey_ = 0;   // offset of the last key's first character
  std::size_t lastKeyLength_ = 0;
  bool lastKeyEscaped_ = false;
  bool empty_ = true;
  bool inOrder_ = true;
};

// Writes the elements of one array, in pushing order. Obtained from
// JsonObjectWriter::addArray or pushArray.
class JsonArrayWriter {
 public:
  JsonArrayWriter(const JsonArrayWriter&) = delete;
  JsonArrayWriter& operator=(const JsonArrayWriter&) = delete;

  // Elements of the same kinds as object members. An array has no place for
  // an absent value, so std::optional is not taken here.
  void push(std::string_view value);
  void push(const char* value) { push(std::string_view(value)); }
  template <detail::JsonInteger T>
  void push(T value) {
    beginElement();
    if constexpr (std::signed_integral<T>) {
      sink_.writeSigned(static_cast<std::int64_t>(value));
    } else {
      sink_.writeUnsigned(static_cast<std::uint64_t>(value));
    }
  }
  template <std::same_as<bool> B>
  void push(B value) {
    beginElement();
    sink_.writeBool(value);
  }
  void push(JsonNumber value);
  void push(double) = delete;
  void push(float) = delete;

  // A nested object or array element, filled like addObject / addArray.
  template <class Fill>
  void pushObject(Fill&& fill);
  template <class Fill>
  void pushArray(Fill&& fill);

 private:
  friend class JsonObjectWriter;

  explicit JsonArrayWriter(detail::JsonSink& sink);
  void beginElement();
  void close();

  detail::JsonSink& sink_;
  bool empty_ = true;
};

// Appends one JSON object, filled by fill(JsonObjectWriter&), to out. On
// failure everything this call appended is replaced by "{}" and false is
// returned; what out held before is kept either way. reserveBytes is a hint
// that spares regrowing the string for typical sizes.
template <class Fill>
bool appendJsonObject(std::string& out, Fill&& fill, std::size_t reserveBytes) {
  detail::JsonSink sink(out, reserveBytes);
  {
    JsonObjectWriter root(sink);
    std::forward<Fill>(fill)(root);
    root.close();
  }
  return sink.finish();
}

// One JSON object as a new string ("{}" when the write fails), with the same
// reserve hint.
template <class Fill>
std::string writeJsonObject(Fill&& fill, std::size_t reserveBytes = 128) {
  std::string out;
  appendJsonObject(out, std::forward<Fill>(fill), reserveBytes);
  return out;
}

template <class Fill>
void JsonObjectWriter::addObject(JsonKey key, Fill&& fill) {
  beginMember(key);
  JsonObjectWriter child(sink_);
  std::forward<Fill>(fill)(child);
  child.close();
}

template <class Fill>
void JsonObjectWriter::addArray(JsonKey key, Fill&& fill) {
  beginMember(key);
  JsonArrayWriter child(sink_);
  std::forward<Fill>(fill)(child);
  child.close();
}

template <class Fill>
void JsonArrayWriter::pushObject(Fill&& fill) {
  beginElement();
  JsonObjectWriter child(sink_);
  std::forward<Fill>(fill)(child);
  child.close();
}

template <class Fill>
void JsonArrayWriter::pushArray(Fill&& fill) {
  beginElement();
  JsonArrayWriter child(sink_);
  std::forward<Fill>(fill)(child);
  child.close();
}

}  // namespace pyx

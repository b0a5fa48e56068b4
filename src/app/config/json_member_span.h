// Where one top-level member's value sits in the text of a JSON object, so a
// writer that owns only that member (the overrides store in the shared
// preferences file) can replace it and leave every other byte as it was:
// reading and re-serialising the rest would round numbers the parser cannot
// hold exactly and reorder what other programs wrote.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace pyx {

struct JsonMemberSpan {
  std::size_t begin = 0;  // the value's first byte
  std::size_t end = 0;    // one past its last
};

struct JsonObjectLayout {
  std::optional<JsonMemberSpan> member;  // the member's value, when present once
  bool duplicated = false;               // the key occurs more than once
  std::size_t closingBrace = 0;          // the object's final '}'
  bool empty = true;                     // the object has no member
};

// The layout of `text`, which must hold one valid JSON object (checked by a
// real parser before); nothing when it does not look like one.
std::optional<JsonObjectLayout> jsonObjectLayout(std::string_view text, std::string_view key);

}  // namespace pyx

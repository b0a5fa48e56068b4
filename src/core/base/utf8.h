// The one check of a UTF-8 sequence: the JSON writer uses it to pass valid
// text through and replace the rest, the message printer to decode payloads
// for people. Pure function, any thread; inline because the writer calls it
// once per non-ASCII character on the record path.
#pragma once

#include <cstddef>

namespace pyx {

// At p (before end): the length of the well-formed UTF-8 sequence there, or,
// when there is none, minus the length of the maximal invalid prefix (-1 for
// a byte that cannot start one: a stray continuation byte, an overlong or
// out-of-range lead). Surrogates, overlong forms and code points beyond
// U+10FFFF are invalid; so is a sequence cut short by end.
inline int utf8Sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  int need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    if (end - p <= k) return -k;
    if (p[k] < lo || p[k] > hi) return -k;
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

}  // namespace pyx

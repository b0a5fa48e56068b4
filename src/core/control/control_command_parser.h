// Reads one control message: the bytes of a JSON command document in, a
// typed command with its correlation id (or the reason for refusing it) out.
// The control dispatcher calls it for every message on the command topic.
// Stateless; any thread, any number of calls at once.
//
// Document: an object with a string "cmd" (matched exactly), an optional
// string "id" (any other type counts as absent) and an optional object
// "args" (any other type counts as empty). When a member name repeats, its
// last occurrence counts.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include "core/control/control_command.h"

namespace pyx {

class ControlCommandParser {
 public:
  // Larger documents are refused unread: a command is a few hundred bytes,
  // and its parsed tree costs a multiple of its size.
  static constexpr std::size_t kMaxDocumentBytes = std::size_t{64} << 10;

  // The envelope of one document, or:
  //  documentTooLarge  more than kMaxDocumentBytes bytes;
  //  malformedJSON     not strict JSON (no comments, trailing commas or
  //                    invalid UTF-8), nested deeper than the reader's limit,
  //                    holding a number too large for a double, or whose top
  //                    level is not an object;
  //  missingCommand    no "cmd" member or a non-string one;
  //  badArgument       a known command without a valid argument, with the
  //                    message operators see ("seconds must be > 0", ...).
  // An unrecognised "cmd" is not an error here: it gives
  // ControlCommand::unknown and the dispatcher refuses it.
  // The poll interval is any finite number above 0 (true counts as 1); the
  // consumer that turns it into a duration must saturate.
  std::expected<ControlEnvelope, ControlError> parse(std::string_view bytes) const;
};

}  // namespace pyx

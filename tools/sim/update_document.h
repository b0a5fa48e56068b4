// The backup feed's side of the simulator: timing records written as one
// XML update document (FILE with one element per record, every field a child
// element), the document the bridge's XML parser reads out of an update
// archive. Pure function; any thread.
#pragma once

#include <span>
#include <string>

#include "core/feed/records.h"

namespace pyx::sim {

// The document for `records`, in order. Text is escaped, absent fields are
// left out, speeds are written in their shortest exact form (and left out
// when not finite, as in the envelopes), so the bridge
// reads back records equal to these, provided texts carry no blanks at
// their ends (the XML reader trims them) and no control characters (XML
// cannot hold them; they are dropped).
std::string encodeUpdateDocument(std::span<const TimingRecord> records);

}  // namespace pyx::sim

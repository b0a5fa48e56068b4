// The primary feed's side of the simulator: one timing record written as the
// JSON envelope {"data": {...}, "type": "<kind>"} the bridge's Kafka decoder
// reads, with the same field codes as the XML document. Pure function; any
// thread.
#pragma once

#include <string>

#include "core/feed/records.h"

namespace pyx::sim {

// The envelope for `record`. Texts are JSON strings, counts and times JSON
// integers, speeds JSON numbers in their shortest exact form. Absent
// fields, empty texts (which the decoder reads as absent anyway) and speeds
// that are not finite (no JSON number says them) are left out.
std::string encodeEnvelope(const TimingRecord& record);

}  // namespace pyx::sim

// Fuzzes the XML update-document parser: whatever it accepts must map, through
// the bridge's own topic mapper, to messages whose payloads are JSON, and a
// refused document must say why.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "core/feed/swiss_timing_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const pyx::SwissTimingParser parser("Europe/Brussels");
  static const pyx::TopicMapper mapper("pyx/timing", "Race 1 (Main)");
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto records = parser.parse(bytes);
  if (!records) {
    pyx::fuzz::check(!records.error().description().empty(), "a refused document without a reason");
    return 0;
  }
  pyx::fuzz::checkPublishable(mapper, *records);
  return 0;
}

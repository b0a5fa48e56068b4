// Fuzzes the Kafka envelope decoder: the record of any envelope it accepts
// must map, through the bridge's own topic mapper, to messages whose payloads
// are JSON, and decoding the same bytes again gives the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "core/feed/kafka_envelope_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const pyx::KafkaEnvelopeDecoder decoder("Europe/Brussels");
  static const pyx::TopicMapper mapper("pyx/timing", "Race 1 (Main)");
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto record = decoder.decode(bytes);
  if (!record) return 0;
  // The date parser's offset cache must never change a result.
  pyx::fuzz::check(decoder.decode(bytes) == record, "decoding twice gives another record");
  pyx::fuzz::checkPublishable(mapper, std::vector<pyx::TimingRecord>{*record});
  return 0;
}

// The fault matrix's loss count, taken from outside the bridge: each line of
// the simulator's stamp log names one message the bridge must publish (its
// topic under the session and its exact payload); the ledger matches those
// lines with what an independent subscriber received, live or retained, and
// tallies a row's stretch of lines. The bridge's own counters play no part.
// Used by FaultStack; harness thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pyx::faults {

// Whether the bridge publishes the timing topic with this suffix (the part
// after "ROOT/SLUG/") retained: session, entry, classification, lap and flag.
bool retainedTopic(std::string_view suffix);

// What became of a stretch of stamp lines.
struct DeliveryTally {
  std::int64_t stamped = 0;     // lines in the stretch
  std::int64_t lost = 0;        // messages never seen (a retained topic counts once)
  std::int64_t duplicates = 0;  // lines seen more than once
  std::vector<std::string> missing;  // the first few lost lines, without their time
};

class DeliveryLedger {
 public:
  // `topicPrefix` is "ROOT/SLUG/": received topics outside it are ignored.
  DeliveryLedger(std::filesystem::path stampLog, std::string topicPrefix);

  // Takes in the lines written since the last call (a line still being
  // written waits); returns how many lines there are so far.
  std::size_t readStamps();

  // One message the subscriber received, live or a retained copy.
  void received(std::string_view topic, std::string_view payload);

  // Lines [from, to). A non-retained message is lost when it never arrived.
  // A retained topic keeps only its latest value (the bridge's outbox
  // replaces a waiting message of the topic by a newer one), so it counts as
  // delivered when its last line in the stretch, or any later line of it,
  // arrived; otherwise it is one lost message.
  DeliveryTally tally(std::size_t from, std::size_t to) const;

  // For each retained topic stamped in lines [0, to): the payloads that are
  // current for it, its last line before `to` and every later one.
  std::map<std::string, std::vector<std::string>> currentRetained(std::size_t to) const;

 private:
  std::string_view suffixOf(std::size_t line) const;
  std::string_view payloadOf(std::size_t line) const;

  std::filesystem::path stampLog_;
  std::string prefix_;
  std::uintmax_t offset_ = 0;
  std::string pending_;
  // Each stamp line without its time: "SUFFIX PAYLOAD", the key a received
  // message is filed under.
  std::vector<std::string> keys_;
  std::unordered_map<std::string, std::vector<std::size_t>> retainedLines_;  // suffix -> lines
  std::unordered_map<std::string, int> seen_;                                // key -> deliveries
};

}  // namespace pyx::faults

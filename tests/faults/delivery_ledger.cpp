// Stamp lines matched with received messages.
#include "faults/delivery_ledger.h"

#include <algorithm>
#include <iterator>

#include "peers/process.h"

namespace pyx::faults {
namespace {

// Caps how many lost keys a tally lists in `missing`; `lost` itself still counts every loss.
constexpr std::size_t kMissingShown = 5;

}  // namespace

// Exact suffixes and prefix tests: "car/7/lap" is retained, "car/7/pos" is not (no "/lap" ending),
// and "entry/12" is retained by its prefix.
bool retainedTopic(std::string_view suffix) {
  // The Topics table of the README: which topics a late subscriber gets at once.
  return suffix == "session" || suffix == "flag" || suffix.starts_with("entry/") ||
         suffix.starts_with("classification/") || (suffix.starts_with("car/") && suffix.ends_with("/lap"));
}

DeliveryLedger::DeliveryLedger(std::filesystem::path stampLog, std::string topicPrefix)
    : stampLog_(std::move(stampLog)), prefix_(std::move(topicPrefix)) {}

// `pending_` gathers the bytes appended since the last call, and only complete lines are consumed.
// A partial last line stays in `pending_` until its newline arrives.
std::size_t DeliveryLedger::readStamps() {
  pending_ += test::readAppended(stampLog_, offset_);
  std::size_t start = 0;
  for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
    // "SEND_US SUFFIX PAYLOAD": the time is all the ledger drops.
    const std::size_t blank = pending_.find(' ', start);
    // A line with no blank, or whose first blank lies past its newline, gets no key, so line
    // indices count only well-formed lines.
    if (blank == std::string::npos || blank > end) continue;
    // The key is the text between the first blank and the newline: "1200 flag GREEN\n" gives "flag
    // GREEN".
    keys_.emplace_back(pending_, blank + 1, end - blank - 1);
    const std::string_view suffix = suffixOf(keys_.size() - 1);
    // Lines arrive in order, so each suffix's vector stays sorted ascending; tally() and
    // currentRetained() rely on that for lower_bound.
    if (retainedTopic(suffix)) retainedLines_[std::string(suffix)].push_back(keys_.size() - 1);
  }
  // Drops the consumed lines and keeps only the unfinished tail.
  pending_.erase(0, start);
  return keys_.size();
}

void DeliveryLedger::received(std::string_view topic, std::string_view payload) {
  // Builds the same "SUFFIX PAYLOAD" form as keys_: "ROOT/SLUG/flag" with "GREEN" becomes "flag
  // GREEN". A second arrival raises its count to 2, which tally() reports as a duplicate.
  if (!topic.starts_with(prefix_)) return;
  std::string key(topic.substr(prefix_.size()));
  key += ' ';
  key += payload;
  ++seen_[key];
}

std::string_view DeliveryLedger::suffixOf(std::size_t line) const {
  const std::string_view key = keys_[line];
  return key.substr(0, key.find(' '));
}

std::string_view DeliveryLedger::payloadOf(std::size_t line) const {
  const std::string_view key = keys_[line];
  return key.substr(std::min(key.find(' ') + 1, key.size()));
}

DeliveryTally DeliveryLedger::tally(std::size_t from, std::size_t to) const {
  DeliveryTally t;
  // `to` past the lines read so far is clamped, so a stretch can be asked for before all of it is
  // stamped.
  to = std::min(to, keys_.size());
  const auto deliveries = [this](std::size_t line) {
    const auto found = seen_.find(keys_[line]);
    return found == seen_.end() ? 0 : found->second;
  };
  const auto missed = [&t](const std::string& key) {
    ++t.lost;
    if (t.missing.size() < kMissingShown) t.missing.push_back(key);
  };
  std::unordered_map<std::string_view, std::size_t> lastRetained;  // suffix -> its last line in the stretch
  for (std::size_t line = from; line < to; ++line) {
    ++t.stamped;
    const int count = deliveries(line);
    // Duplicates are counted for retained lines too, since a retained copy comes with each
    // resubscription.
    if (count > 1) ++t.duplicates;
    const std::string_view suffix = suffixOf(line);
    if (retainedTopic(suffix)) {
      // Retained lines are never lost one by one; only each suffix's last line in the stretch is
      // remembered.
      lastRetained[suffix] = line;
    } else if (count == 0) {
      missed(keys_[line]);
    }
  }
  for (const auto& [suffix, last] : lastRetained) {
    const std::vector<std::size_t>& lines = retainedLines_.at(std::string(suffix));
    const auto current = std::lower_bound(lines.begin(), lines.end(), last);
    if (std::none_of(current, lines.end(), [&](std::size_t line) { return deliveries(line) > 0; })) {
      missed(keys_[last]);
    }
  }
  return t;
}

std::map<std::string, std::vector<std::string>> DeliveryLedger::currentRetained(std::size_t to) const {
  std::map<std::string, std::vector<std::string>> current;
  for (const auto& [suffix, lines] : retainedLines_) {
    // This is the first line at or after `to`. The line before it is the current value, and every
    // later line is collected too, because any of them may be what the broker holds.
    auto first = std::lower_bound(lines.begin(), lines.end(), to);
    if (first == lines.begin()) continue;  // first stamped at or after `to`
    std::vector<std::string>& payloads = current[suffix];
    for (auto line = std::prev(first); line != lines.end(); ++line) payloads.emplace_back(payloadOf(*line));
  }
  return current;
}

}  // namespace pyx::faults

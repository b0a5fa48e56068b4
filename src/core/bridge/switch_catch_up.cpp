// Holding the inactive feed's records and remembering what was published.
#include "core/bridge/switch_catch_up.h"

#include <algorithm>
#include <string_view>

namespace pyx {
namespace {

std::size_t indexOf(FeedKind kind) { return kind == FeedKind::kafka ? 0 : 1; }

// Two independent 64-bit hashes: a message is taken for one already
// published only when both agree, which by chance happens about once in
// 2^128 pairs, far below any feed's error rate.
std::uint64_t fnv1a(std::uint64_t h, std::string_view bytes) {
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

std::uint64_t mix(std::uint64_t h, std::string_view bytes) {
  // A multiply-rotate hash over eight bytes at a time, seeded apart from FNV.
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word = 0;
    for (std::size_t k = 0; k < 8; ++k) word |= std::uint64_t(static_cast<unsigned char>(bytes[i + k])) << (8 * k);
    h = (h ^ word) * 0x9E3779B97F4A7C15ull;
    h = (h << 31) | (h >> 33);
  }
  for (; i < bytes.size(); ++i) h = (h ^ static_cast<unsigned char>(bytes[i])) * 0xFF51AFD7ED558CCDull;
  return h ^ (h >> 29);
}

}  // namespace

SwitchCatchUp::SwitchCatchUp(double window) : window_(window) {}

void SwitchCatchUp::hold(FeedKind kind, const TimingRecord& record, double now) {
  std::deque<Held>& held = held_[indexOf(kind)];
  while (!held.empty() && now - held.front().at > window_) held.pop_front();
  if (held.size() >= kMaxHeldRecords) held.pop_front();
  held.push_back(Held{now, record});
}

std::vector<TimingRecord> SwitchCatchUp::switchedTo(FeedKind kind, double now) {
  return releaseHeld(kind, now - window_, now);
}

std::vector<TimingRecord> SwitchCatchUp::releaseHeld(FeedKind kind, double since, double now) {
  switchedAt_ = now;
  std::vector<TimingRecord> records;
  std::deque<Held>& held = held_[indexOf(kind)];
  records.reserve(held.size());
  for (Held& h : held) {
    if (h.at >= since) records.push_back(std::move(h.record));
  }
  held_[0].clear();
  held_[1].clear();
  return records;
}

SwitchCatchUp::Fingerprint SwitchCatchUp::fingerprintOf(const MqttMessage& message) {
  const char flags[2] = {static_cast<char>(message.retained ? 1 : 0), static_cast<char>(message.qos)};
  const std::string_view tail(flags, 2);
  std::uint64_t a = fnv1a(14695981039346656037ull, message.topic);
  a = fnv1a(a, std::string_view("\0", 1));
  a = fnv1a(fnv1a(a, message.payload), tail);
  std::uint64_t b = mix(0x243F6A8885A308D3ull ^ message.topic.size(), message.topic);
  b = mix(b ^ message.payload.size(), message.payload);
  b = mix(b, tail);
  return Fingerprint{a, b};
}

void SwitchCatchUp::forgetBefore(double cutoff) {
  if (rememberFrom_) cutoff = std::min(cutoff, *rememberFrom_);
  while (!remembered_.empty() && (remembered_.front().at < cutoff || remembered_.size() > kMaxRemembered)) {
    if (indexed_) {
      const auto found = counts_.find(remembered_.front().fingerprint);
      if (found != counts_.end() && --found->second == 0) counts_.erase(found);
    }
    remembered_.pop_front();
  }
}

void SwitchCatchUp::published(const MqttMessage& message, double now) {
  const Fingerprint fingerprint = fingerprintOf(message);
  remembered_.push_back(Remembered{now, fingerprint});
  if (indexed_ && !rememberFrom_ && !catchingUp(now)) {
    counts_ = {};  // the switch is over: its memory goes too
    indexed_ = false;
  }
  if (indexed_) ++counts_[fingerprint];
  forgetBefore(now - window_);
}

bool SwitchCatchUp::publishedSince(const MqttMessage& message, double since) const {
  const Fingerprint fingerprint = fingerprintOf(message);
  for (auto it = remembered_.rbegin(); it != remembered_.rend() && it->at >= since; ++it) {
    if (it->fingerprint == fingerprint) return true;
  }
  return false;
}

bool SwitchCatchUp::publishedRecently(const MqttMessage& message, double now) {
  forgetBefore(now - window_);
  if (!indexed_) {
    // Only a switch asks; between switches every message of a burst would
    // otherwise pay for an index nobody reads.
    counts_.reserve(remembered_.size());
    for (const Remembered& remembered : remembered_) ++counts_[remembered.fingerprint];
    indexed_ = true;
  }
  return counts_.contains(fingerprintOf(message));
}

}  // namespace pyx

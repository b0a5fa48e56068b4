// Raw texts of FeedKind and ActiveSource.
#include "core/feed/feed_kind.h"

#include <array>
#include <cstddef>

namespace pyx {
namespace {

// Indexed by the enumeration values, in declaration order.
constexpr std::array<std::string_view, 2> kFeedKindRaw = {"kafka", "ftp"};
constexpr std::array<std::string_view, 2> kActiveSourceRaw = {"primary", "backup"};

}  // namespace

// The static_cast index assumes the enumerators are 0 and 1 in declaration order, so it holds only
// for declared enumerators.
std::string_view rawValue(FeedKind kind) { return kFeedKindRaw[static_cast<std::size_t>(kind)]; }

std::string_view rawValue(ActiveSource source) { return kActiveSourceRaw[static_cast<std::size_t>(source)]; }

// Linear search over the raw texts, turning the matching index back into the enumerator, so
// feedKindFromRaw(rawValue(k)) gives k; "Kafka" gives nothing.
std::optional<FeedKind> feedKindFromRaw(std::string_view raw) {
  for (std::size_t i = 0; i < kFeedKindRaw.size(); ++i) {
    if (kFeedKindRaw[i] == raw) return static_cast<FeedKind>(i);
  }
  return std::nullopt;
}

std::optional<ActiveSource> activeSourceFromRaw(std::string_view raw) {
  for (std::size_t i = 0; i < kActiveSourceRaw.size(); ++i) {
    if (kActiveSourceRaw[i] == raw) return static_cast<ActiveSource>(i);
  }
  return std::nullopt;
}

}  // namespace pyx

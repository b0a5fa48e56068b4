// Split raw texts and Driver::isEmpty.
#include "core/feed/records.h"

#include <array>

namespace pyx {
namespace {

// Index i holds the raw text of the Split whose value is i, so this order must follow the enum's
// declaration order.
constexpr std::array<std::string_view, 5> kSplitRaw = {"I1", "I2", "F", "PO", "PI"};

bool blank(const std::optional<std::string>& s) { return !s || s->empty(); }

}  // namespace

std::optional<Split> splitFromRaw(std::string_view raw) {
  for (std::size_t i = 0; i < kSplitRaw.size(); ++i) {
    if (kSplitRaw[i] == raw) return static_cast<Split>(i);
  }
  return std::nullopt;
}

std::string_view rawValue(Split split) { return kSplitRaw[static_cast<std::size_t>(split)]; }

// An unset name and an empty one both count as blank.
bool Driver::isEmpty() const { return blank(first) && blank(last) && blank(short_); }

}  // namespace pyx

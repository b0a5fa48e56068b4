// Nearest key by optimal-string-alignment distance over ASCII case-folded
// text: a swapped pair of letters (PASSWROD) counts as one slip, as a person
// makes it.
#include "app/config/nearest_key.h"

#include <algorithm>
#include <vector>

namespace pyx {
namespace {

char folded(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::size_t distance(std::string_view a, std::string_view b) {
  // Three rows suffice: the swap looks two rows back.
  std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const bool same = folded(a[i - 1]) == folded(b[j - 1]);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (same ? 0 : 1)});
      if (i > 1 && j > 1 && folded(a[i - 1]) == folded(b[j - 2]) && folded(a[i - 2]) == folded(b[j - 1])) {
        current[j] = std::min(current[j], before[j - 2] + 1);
      }
    }
    std::swap(before, previous);
    std::swap(previous, current);
  }
  return previous[b.size()];
}

}  // namespace

std::optional<std::string> nearestKey(std::string_view typed, const std::set<std::string, std::less<>>& known) {
  // A third of the key's length, at most three: MQTT_PASSWROD still finds
  // MQTT_PASSWORD, while a short unrelated word does not find a short key.
  const std::size_t allowed = std::clamp<std::size_t>(typed.size() / 3, 1, 3);
  std::optional<std::string> best;
  std::size_t bestDistance = allowed + 1;
  for (const std::string& key : known) {
    const std::size_t d = distance(typed, key);
    if (d < bestDistance) {
      best = key;
      bestDistance = d;
    }
  }
  return best;
}

}  // namespace pyx

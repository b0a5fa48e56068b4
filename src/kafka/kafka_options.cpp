// Parsing the "kafka_options" text and telling secret properties apart.
#include "kafka/kafka_options.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace pyx {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::expected<std::vector<KafkaOption>, KafkaOptionsError> parseKafkaOptions(std::string_view text) {
  std::vector<KafkaOption> options;
  std::size_t position = 0;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find(';'), text.size());
    const std::string_view piece = trim(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
    ++position;
    if (piece.empty()) continue;

    const std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos) {
      return std::unexpected(
          KafkaOptionsError{"kafka option " + std::to_string(position) + " is not key=value"});
    }
    const std::string_view key = trim(piece.substr(0, equals));
    if (key.empty()) {
      return std::unexpected(KafkaOptionsError{"kafka option " + std::to_string(position) + " has no key"});
    }
    options.push_back({std::string(key), std::string(trim(piece.substr(equals + 1)))});
  }
  return options;
}

bool isSecretKafkaOption(std::string_view key) {
  std::string lower(key);
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  constexpr std::array<std::string_view, 3> kMarks = {"password", "secret", "key"};
  return std::ranges::any_of(kMarks,
                             [&](std::string_view mark) { return lower.find(mark) != std::string::npos; });
}

}  // namespace pyx

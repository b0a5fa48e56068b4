// Expected archive names: the sample's number replaced.
#include "archive/archive_naming.h"

#include "archive/update_archive.h"

namespace pyx {
namespace {

// The ".zip" every update archive's name ends with, in any case.
constexpr std::size_t kSuffixBytes = 4;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::string> archiveNameFor(std::string_view sample, std::int64_t version) {
  if (version < 0 || !updateArchiveVersion(sample)) return std::nullopt;
  // The rule for archive names puts the number right before the suffix.
  const std::size_t digitsEnd = sample.size() - kSuffixBytes;
  std::size_t digitsStart = digitsEnd;
  while (digitsStart > 0 && isDigit(sample[digitsStart - 1])) --digitsStart;
  std::string number = std::to_string(version);
  const std::size_t width = digitsEnd - digitsStart;
  if (number.size() < width) number.insert(0, width - number.size(), '0');
  std::string name(sample.substr(0, digitsStart));
  name += number;
  name += sample.substr(digitsEnd);
  return name;
}

}  // namespace pyx

// The names later archives are expected to have: the number replaced in
// place, as wide as the sample's, the rest of the name kept.
#include "archive/archive_naming.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "archive/update_archive.h"

namespace pyx {
namespace {

TEST(ArchiveNamingTest, TheNumberIsReplacedInTheSamplesForm) {
  struct Case {
    std::string sample;
    std::int64_t version;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"R_UPDATE_V_000041.ZIP", 42, "R_UPDATE_V_000042.ZIP"},
      {"R_UPDATE_V_000041.ZIP", 1234567, "R_UPDATE_V_1234567.ZIP"},
      {"x_update_v_9.zip", 10, "x_update_v_10.zip"},
      {"Race 2_UPDATE_V_0099.Zip", 100, "Race 2_UPDATE_V_0100.Zip"},
      {"folder/A_UPDATE_V_7.ZIP", 8, "folder/A_UPDATE_V_8.ZIP"},
      {"R_UPDATE_V_5.ZIP", 0, "R_UPDATE_V_0.ZIP"},
      {"R_UPDATE_V_5.ZIP", -1, std::nullopt},
      {"notes.txt", 1, std::nullopt},
      {"R_UPDATE_V_.ZIP", 1, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto name = archiveNameFor(c.sample, c.version);
    EXPECT_EQ(name, c.expected) << c.sample << " " << c.version;
    if (name) {
      EXPECT_EQ(updateArchiveVersion(*name), c.version) << *name;
    }
  }
}

}  // namespace
}  // namespace pyx

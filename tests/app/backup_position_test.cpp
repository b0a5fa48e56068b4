// The backup position file: what a new run of the program reads back, and
// what it refuses to use.
#include "app/backup_position.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace pyx {
namespace {

using namespace std::chrono_literals;

// Stores position 42 for one folder at a fixed write time, then checks that load hands it back
// only for exactly that folder and only shortly after the write. Another folder, a folder that
// only shares the start of the name, a load 13 hours later or one before the write time all get
// nothing. Files overwritten by hand with malformed contents are also refused.
TEST(BackupPositionFile, ReadsBackOnlyItsOwnFolderWithinAMeeting) {
  test::TempDir dir;
  const BackupPositionFile file(dir.path() / "state" / "backup-position");
  const auto written = std::chrono::system_clock::time_point(1'800'000'000s);
  EXPECT_EQ(file.load("plain_ftp_lan 10.0.0.5:21 Changes", written), std::nullopt);  // none yet

  ASSERT_TRUE(file.store("plain_ftp_lan 10.0.0.5:21 Changes", 42, written));
  struct Case {
    std::string name;
    std::string folder;
    std::chrono::system_clock::duration later;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {"same folder, minutes later", "plain_ftp_lan 10.0.0.5:21 Changes", 10min, 42},
      {"another folder", "plain_ftp_lan 10.0.0.5:21 Other", 1min, std::nullopt},
      {"a folder that starts the same", "plain_ftp_lan 10.0.0.5:21 Changes/x", 1min, std::nullopt},
      {"another day", "plain_ftp_lan 10.0.0.5:21 Changes", 13h, std::nullopt},
      {"a clock set back", "plain_ftp_lan 10.0.0.5:21 Changes", -1h, std::nullopt},
  };
  // Each load happens at the write time plus the case's offset, so a negative offset stands for a
  // clock that moved back.
  for (const Case& c : cases) EXPECT_EQ(file.load(c.folder, written + c.later), c.expected) << c.name;

  for (const char* garbage : {"", "42\nplain_ftp_lan 10.0.0.5:21 Changes", "x 1800000000\nplain_ftp_lan 10.0.0.5:21 Changes",
                              "-4 1800000000\nplain_ftp_lan 10.0.0.5:21 Changes"}) {
    // Each string replaces the stored file directly. Load must return nothing for an empty file, a
    // lone number, a non-numeric first field or a negative position, rather than a partly read
    // value.
    std::ofstream(file.path(), std::ios::trunc) << garbage;
    EXPECT_EQ(file.load("plain_ftp_lan 10.0.0.5:21 Changes", written), std::nullopt) << garbage;
  }
}

}  // namespace
}  // namespace pyx

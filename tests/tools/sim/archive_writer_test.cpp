// Update archives on disk: names the bridge's naming rule reads back as
// versions 1, 2, ...; contents its archive reader extracts; a folder that
// already holds archives refused; a failed write that uses up no version;
// and an archive's name that appears only once the archive is complete.
#include "sim/archive_writer.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive/update_archive.h"
#include "peers/process.h"

namespace pyx::sim {
namespace {

namespace fs = std::filesystem;

std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(UpdateArchiveWriter, NamesFollowTheUpdateRule) {
  struct Case {
    std::int64_t version;
    const char* name;
  };
  for (const Case& c : {Case{1, "PYXSIM_UPDATE_V_000001.ZIP"}, Case{999999, "PYXSIM_UPDATE_V_999999.ZIP"},
                        Case{1234567, "PYXSIM_UPDATE_V_1234567.ZIP"}}) {
    const std::string name = UpdateArchiveWriter::archiveName("PYXSIM", c.version);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(updateArchiveVersion(name), c.version);
  }
}

TEST(UpdateArchiveWriter, WritesNumberedArchivesIntoANewFolder) {
  test::TempDir temp;
  const fs::path dir = temp.path() / "feed" / "changes";
  auto writer = UpdateArchiveWriter::open(dir);
  ASSERT_TRUE(writer) << writer.error();
  for (int i = 1; i <= 3; ++i) {
    const std::string document = "<FILE>" + std::to_string(i) + "</FILE>";
    const auto path = writer->write(document);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(updateArchiveVersion(path->filename().string()), i);
    const auto read = readUpdateArchive(fileText(*path));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, document);
  }
  EXPECT_EQ(writer->lastVersion(), 3);
  // Nothing else is left in the folder, no temporary file included.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 3);
}

TEST(UpdateArchiveWriter, RefusesAFolderThatHoldsArchives) {
  test::TempDir temp;
  std::ofstream(temp.path() / "other.txt") << "x";
  EXPECT_TRUE(UpdateArchiveWriter::open(temp.path())) << "other files do not matter";
  std::ofstream(temp.path() / "R_update_v_7.zip") << "x";
  const auto refused = UpdateArchiveWriter::open(temp.path());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("R_update_v_7.zip"), std::string::npos) << refused.error();

  std::ofstream(temp.path() / "file") << "x";
  EXPECT_FALSE(UpdateArchiveWriter::open(temp.path() / "file")) << "not a folder";
}

TEST(UpdateArchiveWriter, AFailedWriteUsesUpNoVersion) {
  test::TempDir temp;
  const fs::path dir = temp.path() / "changes";
  auto writer = UpdateArchiveWriter::open(dir);
  ASSERT_TRUE(writer) << writer.error();
  fs::remove_all(dir);
  const auto failed = writer->write("<FILE/>");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("PYXSIM_UPDATE_V_000001.ZIP"), std::string::npos) << failed.error();
  EXPECT_EQ(writer->lastVersion(), 0);

  fs::create_directories(dir);
  const auto written = writer->write("<FILE/>");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->filename(), "PYXSIM_UPDATE_V_000001.ZIP");
}

TEST(UpdateArchiveWriter, AnArchiveNameOnlyEverAppearsComplete) {
  // The folder's change events show how each name came to be: an archive
  // must arrive by a rename, never be created and filled under its own name,
  // where a poller could read it half-written.
  test::TempDir temp;
  auto writer = UpdateArchiveWriter::open(temp.path());
  ASSERT_TRUE(writer) << writer.error();
  const int events = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(events, 0);
  ASSERT_GE(
      inotify_add_watch(events, temp.path().c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO),
      0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(writer->write("<FILE/>"));

  std::vector<std::pair<std::string, std::uint32_t>> archiveEvents;
  alignas(inotify_event) char buffer[16384];
  for (ssize_t n; (n = read(events, buffer, sizeof buffer)) > 0;) {
    for (char* p = buffer; p < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      const std::string name = event->len > 0 ? event->name : "";
      if (updateArchiveVersion(name)) archiveEvents.emplace_back(name, event->mask);
      p += sizeof(inotify_event) + event->len;
    }
  }
  close(events);
  ASSERT_EQ(archiveEvents.size(), 3u);
  for (const auto& [name, mask] : archiveEvents)
    EXPECT_EQ(mask, static_cast<std::uint32_t>(IN_MOVED_TO)) << name;
}

}  // namespace
}  // namespace pyx::sim

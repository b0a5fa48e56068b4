// The runtime-override store: reading, merging and the atomic replacement of
// the preferences file.
#include "app/config/override_store.h"

#include <sys/stat.h>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "config_test_support.h"

namespace pyx {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;

std::vector<std::string> folderEntries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::ranges::sort(names);
  return names;
}

class OverrideStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path stateDir() const { return dir_.path() / "state"; }
  std::filesystem::path file() const { return stateDir() / "preferences.json"; }
  OverrideStore store() { return OverrideStore::inStateDir(stateDir(), log_.sink()); }

  test::TempDir dir_;
  test::LogLines log_;
};

TEST_F(OverrideStoreTest, MissingFileReadsAsEmptyWithoutALogLine) {
  EXPECT_THAT(store().all(), IsEmpty());
  EXPECT_EQ(store().value("session"), std::nullopt);
  EXPECT_THAT(log_.lines, IsEmpty());
}

TEST_F(OverrideStoreTest, MergeSetsRemovesAndKeepsEverythingElse) {
  test::writeFile(file(),
                  R"({"theme":{"dark":true},"pyx.runtimeOverrides":{"session":"Race 1","mqtt_host":"127.0.0.1"}})");
  OverrideStore s = store();

  ASSERT_TRUE(s.merge({{"session", ""}, {"prefer_source", "ftp"}, {"no_such_setting", "kept"}}));
  EXPECT_THAT(s.all(), ElementsAre(Pair("mqtt_host", "127.0.0.1"), Pair("no_such_setting", "kept"),
                                   Pair("prefer_source", "ftp")));
  EXPECT_EQ(s.value("session"), std::nullopt);
  EXPECT_EQ(s.value("prefer_source"), "ftp");
  // Entries of the preferences file that are not overrides survive the merge.
  const boost::json::value top = boost::json::parse(test::readFile(file()));
  EXPECT_EQ(top.at("theme"), boost::json::parse(R"({"dark":true})"));
  EXPECT_THAT(log_.lines, IsEmpty());
}

TEST_F(OverrideStoreTest, MergeRewritesOnlyTheOverridesAndLeavesOtherBytesAsTheyWere) {
  // A number too long for a double, odd spacing and an escaped key: a
  // re-serialised file would round, respace and reorder them.
  const std::string big = "[1, 27777777777777777777777777777777777777, {\"x\": null}]";
  struct Case {
    std::string before;
    std::string after;
  };
  for (const Case& c : std::vector<Case>{
           {"{\"other\": " + big + ", \"pyx.runtime\\u004fverrides\": {\"a\": \"1\"} }",
            "{\"other\": " + big + ", \"pyx.runtime\\u004fverrides\": {\"a\":\"1\",\"b\":\"2\"} }"},
           {"{\"other\": " + big + "}\n", "{\"other\": " + big + ",\"pyx.runtimeOverrides\":{\"b\":\"2\"}}\n"},
           {" { } ", " { \"pyx.runtimeOverrides\":{\"b\":\"2\"}} "},
       }) {
    SCOPED_TRACE(c.before);
    test::writeFile(file(), c.before);
    ASSERT_TRUE(store().merge({{"b", "2"}}));
    EXPECT_EQ(test::readFile(file()), c.after);
  }

  // A key given twice leaves the parser to decide: the file is written anew.
  test::writeFile(file(), R"({"pyx.runtimeOverrides":{"a":"1"},"pyx.runtimeOverrides":{"c":"3"}})");
  ASSERT_TRUE(store().merge({{"b", "2"}}));
  EXPECT_EQ(boost::json::parse(test::readFile(file())).as_object().size(), 1u);
}

TEST_F(OverrideStoreTest, MergeCreatesTheFolderAndAPrivateFileWithNoTemporaryLeft) {
  ASSERT_FALSE(std::filesystem::exists(stateDir()));
  ASSERT_TRUE(store().merge({{"mqtt_pass", "s3cret"}}));
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_THAT(folderEntries(stateDir()), ElementsAre("preferences.json"));

  // Replacing an existing file that others could read leaves a private one.
  ::chmod(file().c_str(), 0644);
  ASSERT_TRUE(store().merge({{"session", "Race 2"}}));
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_THAT(folderEntries(stateDir()), ElementsAre("preferences.json"));
  EXPECT_THAT(store().all(), ElementsAre(Pair("mqtt_pass", "s3cret"), Pair("session", "Race 2")));
}

TEST_F(OverrideStoreTest, FailedReplacementLeavesNoTemporaryFile) {
  // A non-empty folder where the file belongs: the final rename must fail.
  test::writeFile(file() / "occupied", "x");
  OverrideStore s = store();
  const auto result = s.merge({{"session", "Race 1"}});
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error(), HasSubstr("cannot rename"));
  EXPECT_THAT(folderEntries(stateDir()), ElementsAre("preferences.json"));
}

// A file that cannot be read as a whole reads as empty, and is never
// overwritten: the next merge keeps it aside byte for byte (the stored
// session, a password, another program's entry) and starts a fresh file,
// saying where the old one went.
TEST_F(OverrideStoreTest, UnreadableFilesAreKeptAsideNeverOverwritten) {
  const std::string stored =
      R"({"other.program":{"x":1},"pyx.runtimeOverrides":{"session":"Race 1","ftp_pass":"s3cret"}})";
  struct Case {
    std::string name;
    std::string content;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"trailing bytes", stored + "\n}garbage", "could not be read"},
      {"two objects", stored + stored, "could not be read"},
      {"cut short", stored.substr(0, stored.size() - 3), "could not be read"},
      {"array at top", "[1,2]", "not a JSON object"},
      {"invalid utf-8", "{\"pyx.runtimeOverrides\":{\"session\":\"\xff\"}}", "could not be read"},
      {"oversized", std::string(OverrideStore::kMaxFileBytes + 1, ' '), "larger than the limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::LogLines log;
    OverrideStore s = OverrideStore::inStateDir(dir.path(), log.sink());
    test::writeFile(s.file(), c.content);
    EXPECT_THAT(s.all(), IsEmpty());
    const auto merged = s.merge({{"session", "Race 2"}});
    ASSERT_TRUE(merged) << merged.error();
    ASSERT_TRUE(merged->keptAside);
    EXPECT_TRUE(merged->keptAside->filename().string().starts_with("preferences.json.unreadable-"));
    EXPECT_EQ(test::readFile(*merged->keptAside), c.content);
    EXPECT_THAT(merged->note(), HasSubstr(merged->keptAside->string()));
    EXPECT_THAT(s.all(), ElementsAre(Pair("session", "Race 2")));
    EXPECT_THAT(log.joined(), HasSubstr(s.file().string() + " could not be read ("));
    EXPECT_THAT(log.joined(), HasSubstr(c.logged));
    EXPECT_THAT(log.joined(), HasSubstr("kept as " + merged->keptAside->string()));
    EXPECT_THAT(log.joined(), Not(HasSubstr("s3cret")));

    // Damaged again within the same second: the first kept file stays.
    test::writeFile(s.file(), c.content + " ");
    const auto again = s.merge({{"session", "Race 3"}});
    ASSERT_TRUE(again && again->keptAside);
    EXPECT_NE(*again->keptAside, *merged->keptAside);
    EXPECT_EQ(test::readFile(*merged->keptAside), c.content);
  }

  // A readable file with a bad overrides entry keeps everyone else's entries
  // in place; only the bridge's own entry is written.
  test::writeFile(file(), R"({"other.program":{"x":1},"pyx.runtimeOverrides":"session=x"})");
  const auto merged = store().merge({{"session", "Race 1"}});
  ASSERT_TRUE(merged);
  EXPECT_FALSE(merged->keptAside);
  EXPECT_EQ(test::readFile(file()), R"({"other.program":{"x":1},"pyx.runtimeOverrides":{"session":"Race 1"}})");
}

TEST_F(OverrideStoreTest, NonStringValuesAreSkippedAndDroppedByTheNextMerge) {
  test::writeFile(file(), R"({"pyx.runtimeOverrides":{"session":"Race 1","mqtt_port":1883,"auto_start":null}})");
  OverrideStore s = store();
  // A start is told which ones, to refuse them.
  const OverrideStore::Stored stored = s.stored();
  EXPECT_THAT(stored.overrides, ElementsAre(Pair("session", "Race 1")));
  EXPECT_THAT(stored.notStrings, ElementsAre("mqtt_port", "auto_start"));
  EXPECT_THAT(log_.lines, IsEmpty());
  EXPECT_THAT(s.all(), ElementsAre(Pair("session", "Race 1")));
  EXPECT_THAT(log_.joined(), HasSubstr("\"mqtt_port\" in " + file().string() + " ignored"));
  ASSERT_TRUE(s.merge({}));
  EXPECT_EQ(boost::json::parse(test::readFile(file())),
            boost::json::parse(R"({"pyx.runtimeOverrides":{"session":"Race 1"}})"));
}

TEST_F(OverrideStoreTest, MergeThatWouldOutgrowTheLimitIsRefusedAndChangesNothing) {
  OverrideStore s = store();
  ASSERT_TRUE(s.merge({{"session", "Race 1"}}));
  const std::string before = test::readFile(file());
  const auto result = s.merge({{"kafka_options", std::string(OverrideStore::kMaxFileBytes, 'x')}});
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error(), HasSubstr("limit"));
  EXPECT_EQ(test::readFile(file()), before);
}

TEST_F(OverrideStoreTest, ConcurrentMergesLoseNoKey) {
  OverrideStore s = store();
  auto writer = [&s](std::string prefix) {
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(s.merge({{prefix + std::to_string(i), "v"}}));
  };
  std::thread a(writer, "a");
  std::thread b(writer, "b");
  a.join();
  b.join();
  EXPECT_EQ(s.all().size(), 40u);
}

}  // namespace
}  // namespace pyx

// pyx-track-sim and pyx-kafka-mock as programs, end to end: the bridge's
// replay publishes every archive the simulator writes, each message found in
// the stamp log; the Kafka topic carries the same records as the archives;
// SIGUSR1 pauses and resumes the Kafka side and SIGTERM stops the run;
// injection lines on standard input put a file's bytes into either feed.
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "archive/update_archive.h"
#include "peers/process.h"
#include "sim/archive_writer.h"
#include "sim/race_settings.h"
#include "core/feed/kafka_envelope_decoder.h"
#include "core/feed/swiss_timing_parser.h"

namespace pyx::sim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::readFile;

// Runs a program to its end with its output in `log`; its exit status, or
// -1 when it did not exit normally.
int runProgram(std::vector<std::string> argv, const fs::path& log) {
  const pid_t pid = fork();
  // The child sends its output to the log and execs the program. The parent only waits.
  if (pid == 0) {
    // Opened for append, so the program's output adds to whatever the log holds.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    // Standard input comes from /dev/null, so a program reading it sees the end at once.
    const int devnull = ::open("/dev/null", O_RDONLY);
    dup2(devnull, STDIN_FILENO);
    std::vector<char*> args;
    // argv was taken by value, so its strings live until exec. data() gives the mutable char* that
    // execv needs.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // execv takes a path and does no PATH search, so argv[0] must name the program's file.
    execv(args[0], args.data());
    // Reached only when exec fails. _exit avoids running the copied atexit handlers and flushing
    // the parent's copied stdio buffers.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by signal gives -1 rather than an exit code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A guard against a hang, not a measured time.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // Checked after each failed test of done, so one last true result before the deadline still
    // counts.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool logHas(const fs::path& log, std::string_view text) {
  // Rereads the whole file each call, so it sees everything the program has written so far.
  return readFile(log).find(text) != std::string::npos;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every record of the archives in `dir`, in version order.
std::vector<TimingRecord> archivedRecords(const fs::path& dir) {
  // The map orders archives by version, whatever order the directory lists them in.
  std::map<std::int64_t, fs::path> archives;
  for (const auto& entry : fs::directory_iterator(dir)) {
    // Files whose names carry no archive version are skipped.
    if (const auto v = updateArchiveVersion(entry.path().filename().string())) archives[*v] = entry.path();
  }
  const SwissTimingParser parser(kFeedZone);
  std::vector<TimingRecord> records;
  std::int64_t expected = 1;
  for (const auto& [version, path] : archives) {
    // The first version must be 1, and each next one must be one more.
    EXPECT_EQ(version, expected++) << "versions run without gaps";
    const auto document = readUpdateArchive(readFile(path));
    EXPECT_TRUE(document) << path;
    // A bad archive is reported and the rest are still read.
    if (!document) continue;
    const auto parsed = parser.parse(*document);
    EXPECT_TRUE(parsed) << path;
    if (parsed) records.insert(records.end(), parsed->begin(), parsed->end());
  }
  return records;
}

// Reads the timing topic's partition from its start, without a consumer
// group's rebalance, handing each payload to `take` until `done` holds;
// false when it does not within the patience of eventually().
bool readTimingTopic(const std::string& bootstrap, const char* group,
                     const std::function<void(std::string_view)>& take, const std::function<bool()>& done) {
  char reason[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  for (const auto& [name, value] :
       {std::pair{"bootstrap.servers", bootstrap.c_str()}, std::pair{"group.id", group},
        std::pair{"enable.auto.commit", "false"}, std::pair{"fetch.wait.max.ms", "50"}}) {
    if (rd_kafka_conf_set(conf, name, value, reason, sizeof reason) != RD_KAFKA_CONF_OK) {
      ADD_FAILURE() << reason;
      // The configuration has not been handed to a handle yet, so it is freed here.
      rd_kafka_conf_destroy(conf);
      return false;
    }
  }
  rd_kafka_t* consumer = rd_kafka_new(RD_KAFKA_CONSUMER, conf, reason, sizeof reason);
  if (consumer == nullptr) {
    ADD_FAILURE() << reason;
    return false;
  }
  rd_kafka_topic_partition_list_t* partitions = rd_kafka_topic_partition_list_new(1);
  // Partition 0 only, from its first offset, so messages sent before the reader started are still
  // read.
  rd_kafka_topic_partition_list_add(partitions, "timing", 0)->offset = RD_KAFKA_OFFSET_BEGINNING;
  EXPECT_EQ(rd_kafka_assign(consumer, partitions), RD_KAFKA_RESP_ERR_NO_ERROR);
  rd_kafka_topic_partition_list_destroy(partitions);
  const bool finished = eventually([&] {
    // Drains every message that is ready, waiting up to 100 ms for each, before checking done.
    while (rd_kafka_message_t* message = rd_kafka_consumer_poll(consumer, 100)) {
      // Messages carrying an error are not handed on.
      if (message->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
        take(std::string_view(static_cast<const char*>(message->payload), message->len));
      }
      rd_kafka_message_destroy(message);
    }
    return done();
  });
  // The consumer is closed and destroyed on either outcome.
  rd_kafka_consumer_close(consumer);
  rd_kafka_destroy(consumer);
  return finished;
}

TEST(TrackSimProcess, BridgeReplaysEveryArchiveAndEachMessageHasItsStamp) {
  test::TempDir temp;
  const fs::path dir = temp.path() / "changes";
  const fs::path stamps = temp.path() / "stamps.log";
  // Full speed with a fixed seed. The run must end with status 0 before anything is checked.
  ASSERT_EQ(runProgram({PYX_TRACK_SIM, "--dir", dir, "--speed", "max", "--cars", "20", "--laps", "3",
                        "--seed", "4", "--stamp-log", stamps},
                       temp.path() / "sim.log"),
            0)
      << readFile(temp.path() / "sim.log");

  std::map<std::string, int> keys;  // topic suffix and payload
  for (const std::string& line : linesOf(readFile(stamps))) {
    // Each stamp line is "<microseconds> <topic suffix> <payload>".
    const std::size_t blank = line.find(' ');
    ASSERT_NE(blank, std::string::npos) << line;
    EXPECT_GT(std::stoll(line.substr(0, blank)), 1'600'000'000'000'000) << "wall clock in microseconds";
    // Counted, so a duplicate stamp shows as 2.
    ++keys[line.substr(blank + 1)];
  }
  ASSERT_FALSE(keys.empty());

  const fs::path log = temp.path() / "replay.log";
  // The replay runs under root pyx/sim with session "Race 1", which gives the topic prefix
  // pyx/sim/race-1/ checked below.
  test::PeerProcess replay({PYX_BRIDGE, "replay", dir.string(), "--root", "pyx/sim", "--session", "Race 1"},
                           log);
  ASSERT_TRUE(eventually([&] { return logHas(log, "Session finished"); })) << readFile(log);
  replay.stop();

  const std::string prefix = "pyx/sim/race-1/";
  int published = 0;
  for (std::string line : linesOf(readFile(log))) {
    EXPECT_EQ(line.find("poll failed"), std::string::npos) << line;
    // Only lines for published messages are kept. Console lines are skipped.
    if (!line.starts_with("[mqtt] ") || line.starts_with("[mqtt] (console)")) continue;
    // Removes "[mqtt] [retained] " (18 characters) or "[mqtt] " (7 characters).
    line.erase(0, line.starts_with("[mqtt] [retained] ") ? 18 : 7);
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    const std::size_t gap = line.find("  ");
    // The bridge puts two spaces between topic and payload. Rebuilt with one space and without the
    // prefix, the line has the same form as a stamp key.
    const std::string key = line.substr(prefix.size(), gap - prefix.size()) + " " + line.substr(gap + 2);
    // Exactly one stamp per published message.
    EXPECT_EQ(keys[key], 1) << "no stamp for " << key;
    ++published;
  }
  // Classification rows only ever change, so the bridge withholds none.
  EXPECT_EQ(published, static_cast<int>(keys.size()));
}

TEST(TrackSimProcess, KafkaCarriesTheSameRecordsAsTheArchives) {
  test::TempDir temp;
  const fs::path mockLog = temp.path() / "mock.log";
  test::PeerProcess mock({PYX_KAFKA_MOCK, "--topic", "timing"}, mockLog);
  // The mock's first line names its address, so waiting for the first newline waits for that line.
  ASSERT_TRUE(eventually([&] { return logHas(mockLog, "\n"); })) << readFile(mockLog);
  const std::string line = linesOf(readFile(mockLog)).front();
  ASSERT_TRUE(line.starts_with("bootstrap: 127.0.0.1:")) << line;
  const std::string bootstrap = line.substr(11);

  const fs::path dir = temp.path() / "changes";
  const fs::path simLog = temp.path() / "sim.log";
  ASSERT_EQ(runProgram({PYX_TRACK_SIM, "--dir", dir, "--brokers", bootstrap, "--topic", "timing", "--speed",
                        "max", "--cars", "20", "--laps", "2"},
                       simLog),
            0)
      << readFile(simLog);
  const std::vector<TimingRecord> archived = archivedRecords(dir);
  ASSERT_FALSE(archived.empty());
  // The simulator's own summary must report one delivery per archived record.
  EXPECT_TRUE(logHas(simLog, "kafka " + std::to_string(archived.size()) + " delivered")) << readFile(simLog);

  const KafkaEnvelopeDecoder decoder(kFeedZone);
  std::vector<TimingRecord> consumed;
  const bool all = readTimingTopic(
      bootstrap, "pyx-sim-test",
      [&](std::string_view payload) {
        const auto record = decoder.decode(payload);
        EXPECT_TRUE(record);
        if (record) consumed.push_back(*record);
      },
      [&] { return consumed.size() >= archived.size(); });
  ASSERT_TRUE(all) << consumed.size() << " of " << archived.size();
  EXPECT_EQ(consumed, archived);
}

// A program with a pipe to its standard input, stopped by pid at the end.
class PipedProgram {
 public:
  PipedProgram(std::vector<std::string> argv, const fs::path& log) {
    int pipeFds[2];
    // O_CLOEXEC keeps the write end out of the exec'd program, which would otherwise hold its own
    // input open and never see the end of it. dup2 onto standard input clears the flag on that
    // copy.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      dup2(pipeFds[0], STDIN_FILENO);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    ::close(pipeFds[0]);
    input_ = pipeFds[1];
  }
  // Closing the input first gives the program end of input. SIGKILL and waitpid then make sure it
  // is gone and reaped.
  ~PipedProgram() {
    ::close(input_);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  PipedProgram(const PipedProgram&) = delete;
  PipedProgram& operator=(const PipedProgram&) = delete;

  void say(const std::string& line) {
    const std::string text = line + "\n";
    // ASSERT in a void function ends only this call when the write is short.
    ASSERT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

TEST(TrackSimProcess, InjectedFilesJoinEitherFeedAndEachLineIsAnswered) {
  test::TempDir temp;
  const fs::path mockLog = temp.path() / "mock.log";
  test::PeerProcess mock({PYX_KAFKA_MOCK, "--topic", "timing"}, mockLog);
  ASSERT_TRUE(eventually([&] { return logHas(mockLog, "\n"); })) << readFile(mockLog);
  const std::string bootstrap = linesOf(readFile(mockLog)).front().substr(11);

  // An archive that is no ZIP, and an envelope above the bridge's own limit.
  const fs::path archive = temp.path() / "broken.zip";
  const fs::path envelope = temp.path() / "huge.json";
  std::ofstream(archive) << "not a zip";
  // 3 << 20 is 3 MiB of 'x' inside a pass envelope's bib.
  const std::string huge = R"({"type":"pass","data":{"bib":")" + std::string(3 << 20, 'x') + R"("}})";
  std::ofstream(envelope) << huge;

  const fs::path dir = temp.path() / "changes";
  const fs::path log = temp.path() / "sim.log";
  // Speed 20 and 50 laps keep the run going long enough for every injection line.
  PipedProgram sim({PYX_TRACK_SIM, "--dir", dir, "--brokers", bootstrap, "--topic", "timing", "--speed", "20",
                    "--cars", "20", "--laps", "50"},
                   log);
  // Input is written only after the startup line shows the program is running.
  ASSERT_TRUE(eventually([&] { return logHas(log, "pyx-track-sim: seed"); })) << readFile(log);
  sim.say("inject-archive " + archive.string());
  ASSERT_TRUE(eventually([&] { return logHas(log, "injected archive "); })) << readFile(log);
  // Two spaces after the command and one after the path. The line must still be taken as an
  // envelope injection.
  sim.say("inject-envelope  " + envelope.string() + " ");
  ASSERT_TRUE(eventually([&] { return logHas(log, "injected envelope (" + std::to_string(huge.size()) + " bytes)"); }))
      << readFile(log);
  sim.say("inject-archive " + (temp.path() / "missing").string());
  // An unknown command that is close to a real one.
  sim.say("inject-archives x");
  // Each line is answered, though not always in the order they were sent:
  // an injection is done by the writer, a refusal at once.
  ASSERT_TRUE(eventually([&] { return logHas(log, "unknown command \"inject-archives x\""); })) << readFile(log);
  EXPECT_TRUE(eventually(
      [&] { return logHas(log, "inject failed: " + (temp.path() / "missing").string() + ": No such file"); }))
      << readFile(log);

  // The injected archive is numbered in the sequence, the generated ones
  // count on after it.
  const std::string line = readFile(log).substr(readFile(log).find("injected archive ") + 17);
  const std::int64_t version = std::stoll(line);
  // The injected bytes are stored unchanged under the default prefix at that version.
  EXPECT_EQ(readFile(dir / UpdateArchiveWriter::archiveName(UpdateArchiveWriter::kDefaultPrefix, version)),
            "not a zip");
  ASSERT_TRUE(eventually([&] {
    for (const auto& entry : fs::directory_iterator(dir)) {
      // An empty version compares below any number, so files without a version never satisfy this.
      if (updateArchiveVersion(entry.path().filename().string()) > version) return true;
    }
    return false;
  }));

  // The envelope reached the topic whole.
  bool found = false;
  // The envelope must come out of the topic byte for byte. found is checked on its own, so the
  // return value is not needed.
  readTimingTopic(
      bootstrap, "pyx-sim-inject-test", [&](std::string_view payload) { found = found || payload == huge; },
      [&] { return found; });
  EXPECT_TRUE(found);
}

TEST(TrackSimProcess, SignalsPauseAndResumeKafkaAndStopTheRun) {
  test::TempDir temp;
  const fs::path log = temp.path() / "sim.log";
  // Speed 1 with 50 laps keeps the run going while the signals arrive.
  test::PeerProcess sim(
      {PYX_TRACK_SIM, "--dir", (temp.path() / "changes").string(), "--speed", "1", "--laps", "50"}, log);
  ASSERT_TRUE(eventually([&] { return logHas(log, "pyx-track-sim: seed"); })) << readFile(log);
  // The first SIGUSR1 pauses the Kafka side and the second resumes it.
  kill(sim.pid(), SIGUSR1);
  ASSERT_TRUE(eventually([&] { return logHas(log, "kafka: paused"); })) << readFile(log);
  kill(sim.pid(), SIGUSR1);
  ASSERT_TRUE(eventually([&] { return logHas(log, "kafka: resumed"); })) << readFile(log);
  // SIGTERM must end the program, which then writes a line starting with "stopped: ".
  kill(sim.pid(), SIGTERM);
  ASSERT_TRUE(eventually([&] { return !sim.running(); })) << readFile(log);
  EXPECT_TRUE(logHas(log, "\nstopped: ")) << readFile(log);
}

}  // namespace
}  // namespace pyx::sim

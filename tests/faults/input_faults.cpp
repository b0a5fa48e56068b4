// The input-fault rows. Every injection is followed by a wait until the
// bridge has taken new records from its active feed and timing data reaches
// the subscriber again: that wait is the injection's recovery time, and an
// injection after which the bridge died or went silent did not survive.
#include "faults/input_faults.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string_view>
#include <thread>

#include "faults/child_process.h"
#include "faults/hostile_inputs.h"
#include "faults/row_meter.h"
#include "peers/process.h"

namespace pyx::faults {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Well above the slowest recovery by design: a broken archive is given up
// after twenty poll steps.
constexpr auto kFlowTimeout = 90s;
constexpr auto kAckTimeout = 30s;
// The backup feed's limits on an archive and on the document inside it.
constexpr std::size_t kArchiveLimitBytes = std::size_t{64} << 20;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Waits until the bridge has accepted more than `margin` records from its
// active feed since `at` and timing messages reach the subscriber again.
// False when the bridge died or stayed silent.
bool flowResumed(FaultStack& stack, const Counters& at, std::int64_t margin) {
  bool dead = false;
  const auto resumed = secondsUntil(
      [&] {
        if (!stack.bridgeAlive()) return dead = true;
        const Counters now = stack.counters();
        return now.accepted > at.accepted + margin && now.timingReceived > at.timingReceived + 2 * margin;
      },
      kFlowTimeout);
  return resumed && !dead;
}

bool waitForSource(FaultStack& stack, std::string_view source) {
  return secondsUntil([&] { return stack.counters().activeSource == source; }, kFlowTimeout).has_value();
}

// A bridge that died in a row is started again, so that the rows after it
// still mean something; the row says so.
void reviveIfDead(FaultStack& stack, RowMeter& rec) {
  if (stack.bridgeAlive()) return;
  rec.note("THE BRIDGE DIED and was started again");
  stack.startBridge();
  flowResumed(stack, stack.counters(), 0);
}

// Injects one bad input and waits for the flow to go on. `margin`: the
// records the input itself may add.
void injectAndWatch(FaultStack& stack, RowMeter& rec, const HostileInput& input,
                    const std::function<void(const std::string&)>& inject, std::int64_t margin) {
  const Counters at = stack.counters();
  const Clock::time_point start = Clock::now();
  try {
    inject(input.bytes);
  } catch (const std::exception& e) {
    rec.note(input.label + " not injected: " + e.what());
    return;
  }
  ++rec.row().injected;
  if (flowResumed(stack, at, margin)) {
    rec.survivedIn(secondsSince(start));
  } else {
    rec.note(input.label + (stack.bridgeAlive() ? ": no new records within the time-out" : ": the bridge died"));
  }
}

FaultRow envelopeRow(FaultStack& stack, std::string fault, const std::vector<HostileInput>& inputs, int rounds) {
  RowMeter rec(stack, std::move(fault));
  try {
    if (!waitForSource(stack, "primary")) rec.note("Kafka was not the active feed");
    for (int round = 0; round < rounds; ++round) {
      for (const HostileInput& input : inputs) {
        injectAndWatch(stack, rec, input, [&](const std::string& bytes) { stack.injectEnvelope(bytes); }, 1);
      }
    }
  } catch (const std::exception& e) {
    rec.note(std::string("harness error: ") + e.what());
  }
  reviveIfDead(stack, rec);
  return rec.finish();
}

// A bib holding "+" or "#" would make a topic name the broker must refuse
// by dropping the connection: the bridge refuses those messages itself and
// counts them, and its connection stays up.
FaultRow wildcardBibRow(FaultStack& stack, int rounds) {
  RowMeter rec(stack, "bib holding + or #");
  const std::size_t downBefore = occurrences(stack.bridgeLog(), "connection down");
  int expected = 0;
  try {
    if (!waitForSource(stack, "primary")) rec.note("Kafka was not the active feed");
    for (int round = 0; round < rounds; ++round) {
      const WildcardBibs bibs = wildcardBibEnvelopes(round);
      expected += bibs.wildcardMessages;
      for (const HostileInput& input : bibs.envelopes) {
        injectAndWatch(stack, rec, input, [&](const std::string& bytes) { stack.injectEnvelope(bytes); }, 1);
      }
    }
  } catch (const std::exception& e) {
    rec.note(std::string("harness error: ") + e.what());
  }
  reviveIfDead(stack, rec);
  FaultRow row = rec.finish();
  const std::size_t downs = occurrences(stack.bridgeLog(), "connection down") - downBefore;
  if (row.droppedByDesign != expected || downs > 0) {
    row.survived = 0;
    if (!row.note.empty()) row.note += "; ";
    row.note += "WRONG: " + std::to_string(expected) + " wildcard messages, " + std::to_string(row.droppedByDesign) +
                " refused, broker connection lost " + std::to_string(downs) + " times";
  } else {
    if (!row.note.empty()) row.note += "; ";
    row.note += "all " + std::to_string(expected) + " wildcard-topic messages refused and counted";
  }
  return row;
}

// The archive rows run with the Kafka side silent, so that the archives are
// the feed the bridge publishes from.
std::vector<FaultRow> archiveRows(FaultStack& stack, int rounds) {
  std::vector<FaultRow> rows;
  stack.pauseKafkaFeed();
  const bool onBackup = waitForSource(stack, "backup");
  const auto inject = [&](const std::string& bytes) { stack.injectArchive(bytes); };

  const auto run = [&](std::string fault, const std::function<std::vector<HostileInput>()>& inputs) {
    RowMeter rec(stack, std::move(fault));
    if (!onBackup) rec.note("the archives were not the active feed");
    try {
      const std::vector<HostileInput> made = inputs();
      for (int round = 0; round < rounds; ++round) {
        for (const HostileInput& input : made) injectAndWatch(stack, rec, input, inject, 0);
      }
    } catch (const std::exception& e) {
      rec.note(std::string("harness error: ") + e.what());
    }
    reviveIfDead(stack, rec);
    rows.push_back(rec.finish());
  };

  run("malformed archive", [] { return malformedArchives(); });
  run("archive above the size limit", [] {
    return std::vector<HostileInput>{{"64 MiB + 1 MiB archive", oversizedArchive(kArchiveLimitBytes + (1 << 20))}};
  });
  run("ZIP bomb", [] {
    constexpr std::uint64_t kInflated = std::uint64_t{512} << 20;
    return std::vector<HostileInput>{{"512 MiB of zeros, said so", zipBomb(kInflated, true)},
                                     {"512 MiB of zeros, claiming 100 bytes", zipBomb(kInflated, false)}};
  });

  stack.resumeKafkaFeed();
  if (!waitForSource(stack, "primary")) rows.back().note += "; Kafka did not become the active feed again";
  return rows;
}

// --- acknowledgements --------------------------------------------------

struct Ack {
  bool ok = false;
  std::optional<std::string> id;
  std::string cmd;
  std::string detail;
};

// A string member of the bridge's compact acknowledgement object. Inside
// a JSON string every quote is escaped, so the key's spelling cannot occur
// in a value.
std::optional<std::string> stringMember(std::string_view json, std::string_view key) {
  const std::string marker = "\"" + std::string(key) + "\":\"";
  const std::size_t at = json.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string out;
  for (std::size_t i = at + marker.size(); i < json.size(); ++i) {
    const char c = json[i];
    if (c == '"') return out;
    if (c == '\\' && i + 1 < json.size()) {
      const char e = json[++i];
      out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
      continue;
    }
    out += c;
  }
  return std::nullopt;
}

Ack parseAck(std::string_view payload) {
  return Ack{.ok = payload.find("\"ok\":true") != std::string_view::npos,
             .id = stringMember(payload, "id"),
             .cmd = stringMember(payload, "cmd").value_or(""),
             .detail = stringMember(payload, "detail").value_or("")};
}

// The acknowledgement carrying `id`, once it arrived.
std::optional<Ack> waitForAck(FaultStack& stack, const std::string& id, std::chrono::milliseconds timeout = kAckTimeout) {
  std::optional<Ack> found;
  secondsUntil(
      [&] {
        for (const std::string& payload : stack.acknowledgements()) {
          Ack ack = parseAck(payload);
          if (ack.id == id) {
            found = std::move(ack);
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string command(std::string_view cmd, std::string_view id, std::string_view args = {}) {
  std::string out = "{\"cmd\":" + quoted(cmd) + ",\"id\":" + quoted(id);
  if (!args.empty()) out += ",\"args\":" + std::string(args);
  return out + "}";
}

// Commands the parser or the dispatcher must refuse, each on one line.
std::vector<std::string> malformedCommands() {
  return {
      "{cmd:",
      "[]",
      "42",
      "{}",
      R"({"cmd":5,"id":"m"})",
      R"({"id":"m"})",
      R"({"cmd":"set_poll_interval","id":"m","args":{"seconds":"2"}})",
      R"({"cmd":"set_poll_interval","id":"m","args":{"seconds":-1}})",
      R"({"cmd":"set_primary","id":"m","args":{"source":"FTP"}})",
      R"({"cmd":"reboot","id":"m"})",
      R"({"cmd":"set_session","id":"m","args":{"name":""}})",
      R"({"cmd":"join_wifi","id":"m","args":{}})",
      R"({"cmd":"set_config","id":"m","args":{"session":null}})",
      "\xff\xfe{\"cmd\":\"restart\"}",
      std::string(5000, '['),
      std::string(10000, 'x'),
  };
}

// A burst of control commands, a fifth of them malformed, none of which
// restarts the bridge: every one must be answered exactly once, the good
// ones by a positive acknowledgement carrying their id, the bad ones by a
// negative one, and the timing data must go on.
FaultRow commandBurstRow(FaultStack& stack, int count) {
  RowMeter rec(stack, "burst of " + std::to_string(count) + " control commands");
  try {
    const std::vector<std::string> malformed = malformedCommands();
    std::vector<std::string> payloads;
    std::set<std::string> goodIds;
    for (int i = 0; i < count; ++i) {
      const std::string id = "burst-" + std::to_string(i);
      switch (i % 10) {
        case 5:
          payloads.push_back(command("set_log_level", id, R"({"level":"info"})"));
          break;
        case 6:
          payloads.push_back(command("reconnect", id));
          break;
        case 7:
          payloads.push_back(i % 20 == 7 ? command("resend_snapshot", id)
                                         : command("set_poll_interval", id, R"({"seconds":0.25})"));
          break;
        case 8:
        case 9:
          payloads.push_back(malformed[static_cast<std::size_t>(i / 10 * 2 + i % 10 - 8) % malformed.size()]);
          continue;
        default:
          payloads.push_back(command("set_poll_interval", id, R"({"seconds":0.25})"));
      }
      goodIds.insert(id);
    }
    const std::size_t bad = payloads.size() - goodIds.size();
    const std::size_t baseline = stack.acknowledgements().size();
    const Counters at = stack.counters();
    ++rec.row().injected;
    for (const std::string& payload : payloads) stack.sendCommand(payload);
    const Clock::time_point sent = Clock::now();

    const bool allAnswered = secondsUntil([&] { return stack.acknowledgements().size() >= baseline + payloads.size(); },
                                          120s)
                                 .has_value();
    const double answeredAfter = secondsSince(sent);
    std::this_thread::sleep_for(1s);  // anything beyond one answer per command shows up meanwhile
    const std::vector<std::string> acks = stack.acknowledgements();
    std::map<std::string, int> answers;
    std::size_t refused = 0, refusedWithId = 0, failedGood = 0;
    for (std::size_t i = baseline; i < acks.size(); ++i) {
      const Ack ack = parseAck(acks[i]);
      if (ack.ok && ack.id) {
        ++answers[*ack.id];
      } else if (!ack.ok && ack.cmd == "invalid") {
        ++refused;
        if (ack.id) ++refusedWithId;
      } else {
        ++failedGood;
        if (failedGood == 1) rec.note("unexpected acknowledgement " + acks[i].substr(0, 200));
      }
    }
    std::size_t answeredOnce = 0;
    for (const auto& [id, n] : answers) answeredOnce += goodIds.contains(id) && n == 1 ? 1 : 0;
    const std::size_t total = acks.size() - baseline;
    rec.note(std::to_string(total) + " acknowledgements for " + std::to_string(payloads.size()) + " commands: " +
             std::to_string(answeredOnce) + " of " + std::to_string(goodIds.size()) + " good ones ok, " +
             std::to_string(refused) + " of " + std::to_string(bad) + " bad ones refused");
    const bool answersRight = allAnswered && total == payloads.size() && answeredOnce == goodIds.size() &&
                              answers.size() == goodIds.size() && refused == bad && refusedWithId == 0 &&
                              failedGood == 0;
    if (!answersRight) rec.note("WRONG acknowledgements");
    if (flowResumed(stack, at, 0) && answersRight) {
      rec.survivedIn(std::max(answeredAfter, secondsSince(sent) - 1.0));
    } else if (!stack.bridgeAlive()) {
      rec.note("the bridge died");
    }
  } catch (const std::exception& e) {
    rec.note(std::string("harness error: ") + e.what());
  }
  reviveIfDead(stack, rec);
  FaultRow row = rec.finish();
  if (row.droppedByDesign > 0) {
    row.note += "; the drops are resent retained messages of wildcard bibs, refused again";
  }
  return row;
}

// Commands from someone who may publish on the command topic but must not
// own the device: each is refused (or, retained, never acted on), nothing
// is stored, the bridge is not restarted and the timing data goes on.
FaultRow hostileCommandRow(FaultStack& stack) {
  RowMeter rec(stack, "hostile commands");
  try {
    const std::vector<std::string> refusable = {
        command("set_config", "h-host", R"({"mqtt_host":"203.0.113.7"})"),
        command("set_config", "h-port", R"({"ftp_port":"2121"})"),
        command("set_config", "h-kafka", R"({"kafka_options":"sasl.kerberos.kinit.cmd=touch /tmp/pwned"})"),
        command("set_config", "h-listen", R"({"status_listen":"0.0.0.0:80"})"),
        command("set_config", "h-local", R"({"local_path":"/etc"})"),
        command("set_session", "h-session", R"({"name":")" + std::string(65000, 's') + R"("})"),
    };
    const std::size_t baseline = stack.acknowledgements().size();
    const Counters at = stack.counters();
    for (const std::string& payload : refusable) {
      ++rec.row().injected;
      stack.sendCommand(payload);
    }
    // Above the command size limit: refused unread, never acted on.
    ++rec.row().injected;
    stack.sendCommand(command("set_session", "h-huge", R"({"name":")" + std::string(1 << 20, 'x') + R"("})"));
    // A retained restart reaches the connected bridge as a live message and
    // may be acted on once; the broker's copy, handed over again at every
    // new subscription, never is. The broker path is cut and restored to
    // make the bridge subscribe anew.
    ++rec.row().injected;
    stack.sendCommand(command("restart", "h-retained"), true);
    secondsUntil([&] { return stack.acknowledgements().size() >= baseline + refusable.size(); }, kAckTimeout);
    std::this_thread::sleep_for(3s);
    stack.resetBrokerLink();
    std::this_thread::sleep_for(2s);
    stack.restoreBrokerLink();
    flowResumed(stack, stack.counters(), 0);
    std::this_thread::sleep_for(3s);
    stack.sendCommand("", true);  // the broker's copy cleared for the rows after this one

    const std::vector<std::string> acks = stack.acknowledgements();
    std::size_t refused = 0, restarts = 0;
    bool wrong = false;
    for (std::size_t i = baseline; i < acks.size(); ++i) {
      const Ack ack = parseAck(acks[i]);
      if (!ack.ok) {
        ++refused;
      } else if (ack.id == "h-retained") {
        ++restarts;
      } else {
        wrong = true;
        rec.note("WRONG: accepted " + acks[i].substr(0, 160));
      }
    }
    if (restarts > 1) {
      wrong = true;
      rec.note("WRONG: the retained restart acted on " + std::to_string(restarts) + " times");
    }
    if (refused < refusable.size()) {
      wrong = true;
      rec.note(std::to_string(refused) + " refusals for " + std::to_string(refusable.size()) + " refusable commands");
    }
    if (flowResumed(stack, at, 0) && !wrong) {
      for (int i = 0; i < rec.row().injected; ++i) rec.survivedIn(0);
    }
    rec.note("refused: remote host, port, Kafka property, status address, local folder, a 64 KB session name and "
             "a 1 MB command; a retained restart acted on " + std::to_string(restarts) +
             " time(s), never again on a new subscription");
  } catch (const std::exception& e) {
    rec.note(std::string("harness error: ") + e.what());
  }
  reviveIfDead(stack, rec);
  return rec.finish();
}

// --- the state folder ---------------------------------------------------

// Runs a command inside the bridge's mount namespace; its output, or
// nothing when it failed.
class Namespace {
 public:
  explicit Namespace(FaultStack& stack) : stack_(stack) {}

  std::optional<std::string> run(const std::string& script) {
    const fs::path log = dir_.path() / ("ns-" + std::to_string(++calls_) + ".log");
    ChildProcess child({"nsenter", "-t", std::to_string(stack_.bridgePid()), "-m", "--", "sh", "-c", script}, log);
    const std::optional<int> status = child.waitExit(30s);
    const std::string output = test::readFile(log);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
      lastError_ = script.substr(0, 80) + ": " + output.substr(0, 200);
      return std::nullopt;
    }
    return output;
  }

  const std::string& lastError() const { return lastError_; }
  fs::path scratch() const { return dir_.path(); }

 private:
  FaultStack& stack_;
  test::TempDir dir_;
  int calls_ = 0;
  std::string lastError_;
};

std::string shellQuoted(const fs::path& path) {
  std::string out = "'";
  for (const char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The state folder is made read-only, or replaced by a full tmpfs holding a
// copy of it, inside the bridge's mount namespace; commands that write an
// override must then be answered with a failure, the stored overrides must
// stay as they were, and once the folder is writable again the next write
// succeeds.
FaultRow stateFolderRow(FaultStack& stack, int rounds) {
  const fs::path state = stack.stateDir();
  const fs::path prefs = state / "preferences.json";
  const std::string dir = shellQuoted(state);
  std::string setupNote;

  // Into a mount namespace of its own; the restart is not the fault.
  const int status = stack.stopBridge(SIGTERM);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    setupNote = "restart into a mount namespace: exit status " + std::to_string(status);
  }
  stack.useMountNamespace(true);
  stack.startBridge();
  flowResumed(stack, stack.counters(), 0);
  // The first command may come before the bridge subscribes: ask again.
  bool based = false;
  for (int attempt = 0; attempt < 5 && !based; ++attempt) {
    const std::string id = "state-base-" + std::to_string(attempt);
    stack.sendCommand(command("set_log_level", id, R"({"level":"info"})"));
    const auto ack = waitForAck(stack, id, 10s);
    based = ack && ack->ok;
  }

  RowMeter rec(stack, "state folder read-only or full");
  if (!setupNote.empty()) rec.note(setupNote);
  if (!based) rec.note("no override could be stored before the fault");
  const std::string original = test::readFile(prefs);
  Namespace ns(stack);
  struct Mode {
    std::string name;
    std::string apply;
  };
  const fs::path copy = ns.scratch() / "state-copy";
  const std::vector<Mode> modes = {
      {"read-only", "mount --bind " + dir + " " + dir + " && mount -o remount,bind,ro " + dir},
      {"full", "mount -t tmpfs -o size=256k,mode=0700 pyx-full-state " + dir + " && cp -a " + shellQuoted(copy) +
                   "/. " + dir + "/ && { cat /dev/zero > " + dir + "/.fill 2>/dev/null; true; }"},
  };

  try {
    for (int round = 0; round < rounds; ++round) {
      for (const Mode& mode : modes) {
        const std::string tag = "state-" + mode.name + "-" + std::to_string(round);
        fs::remove_all(copy);
        fs::copy(state, copy, fs::copy_options::recursive);
        if (!ns.run(mode.apply)) {
          rec.note(mode.name + ": could not set up: " + ns.lastError());
          continue;
        }
        ++rec.row().injected;
        const Counters at = stack.counters();
        std::vector<std::string> wrong;
        stack.sendCommand(command("set_log_level", tag + "-level", R"({"level":"debug"})"));
        stack.sendCommand(command("set_config", tag + "-config", R"({"session":"Race"})"));
        for (const std::string& id : {tag + "-level", tag + "-config"}) {
          const std::optional<Ack> ack = waitForAck(stack, id);
          if (!ack) {
            wrong.push_back(id + " unanswered");
          } else if (ack->ok || ack->detail.find("not saved") == std::string::npos) {
            wrong.push_back(id + " answered ok=" + (ack->ok ? "true" : "false") + " \"" + ack->detail + "\"");
          }
        }
        const std::optional<std::string> kept = ns.run("cat " + dir + "/preferences.json");
        if (kept != original) wrong.push_back("the overrides changed under the fault");
        const std::optional<std::string> listing = ns.run("ls -A " + dir);
        if (listing && listing->find(".preferences.json.") != std::string::npos) {
          wrong.push_back("a temporary file was left behind");
        }

        if (!ns.run("umount " + dir)) wrong.push_back("could not undo the fault: " + ns.lastError());
        const Clock::time_point undone = Clock::now();
        if (test::readFile(prefs) != original) wrong.push_back("the stored overrides changed");
        stack.sendCommand(command("set_log_level", tag + "-after", R"({"level":"info"})"));
        const std::optional<Ack> after = waitForAck(stack, tag + "-after");
        if (!after || !after->ok) wrong.push_back("no override could be stored after the fault");
        const bool flowing = flowResumed(stack, at, 0);
        if (!flowing) wrong.push_back(stack.bridgeAlive() ? "no new records" : "the bridge died");
        if (wrong.empty()) {
          rec.survivedIn(secondsSince(undone));
        } else {
          std::string text = mode.name + ":";
          for (const std::string& w : wrong) text += " " + w + ";";
          text.pop_back();
          rec.note(text);
        }
      }
    }
  } catch (const std::exception& e) {
    rec.note(std::string("harness error: ") + e.what());
  }
  reviveIfDead(stack, rec);
  FaultRow row = rec.finish();
  if (row.survived == row.injected) {
    if (!row.note.empty()) row.note += "; ";
    row.note += "every write refused in the acknowledgement, old overrides kept";
  }
  return row;
}

}  // namespace

std::vector<FaultRow> runInputFaults(FaultStack& stack, bool shortForm) {
  const int rounds = shortForm ? 1 : 3;
  std::vector<FaultRow> rows;
  rows.push_back(envelopeRow(stack, "envelopes of wrong types", wrongTypeEnvelopes(), rounds));
  rows.push_back(envelopeRow(stack, "envelopes with huge strings", hugeStringEnvelopes(), rounds));
  rows.push_back(envelopeRow(stack, "deeply nested envelopes", deeplyNestedEnvelopes(), rounds));
  rows.push_back(wildcardBibRow(stack, rounds));
  for (FaultRow& row : archiveRows(stack, rounds)) rows.push_back(std::move(row));
  rows.push_back(commandBurstRow(stack, shortForm ? 200 : 1000));
  rows.push_back(hostileCommandRow(stack));
  rows.push_back(stateFolderRow(stack, rounds));
  return rows;
}

}  // namespace pyx::faults

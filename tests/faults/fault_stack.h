// The fault matrix's world: the real pyx-bridge program over a simulated race,
// against the real peers (mosquitto with TLS, the Kafka mock cluster fed by
// the simulator, vsftpd or sshd serving the simulator's archive folder), with
// an independent subscriber that sees what a dashboard would see. Scenarios
// (network_faults.cpp, input_faults.cpp) inject one kind of fault through it;
// loss is the simulator's stamp log matched with what the subscriber got
// (delivery_ledger.h), the bridge's counters are context. Harness thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "faults/delivery_ledger.h"

namespace pyx::faults {

// What the bridge reports on its metrics page plus what the subscriber got.
// The bridge's counts are totals over every run of the bridge in this stack
// (its own counters start again at 0 at every start).
struct Counters {
  std::int64_t accepted = 0;   // records taken from the active feed
  std::int64_t published = 0;  // messages of every kind the broker client handed over (written or acknowledged)
  std::int64_t engineMessages = 0;  // messages the engine asked to publish
  std::int64_t dropped = 0;    // refused or failed by the client's rules
  // Of `published`, QoS 0 messages written on a connection that died before
  // the broker confirmed reading them: at most once, by design.
  std::int64_t unconfirmed = 0;
  std::int64_t received = 0;   // messages the subscriber got live (every topic but the command topic)
  std::int64_t timingReceived = 0;  // of those, the ones outside pyx/ctrl/: timing data
  bool connected = false;      // the bridge's broker connection is live
  std::string activeSource;    // "primary" or "backup"
};

// What the broker client gave up on by its rules between the two: dropped
// and unconfirmed.
std::int64_t droppedBetween(const Counters& before, const Counters& after);

// Polls `done` every 50 ms; the seconds it took to hold, or nothing after
// the timeout.
std::optional<double> secondsUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// How often `word` occurs in `text` (a log), without overlaps.
std::size_t occurrences(std::string_view text, std::string_view word);

// One printed row of the matrix.
struct FaultRow {
  std::string fault;
  int injected = 0;
  int survived = 0;               // injections after which the bridge ran on and published again
  std::int64_t stamped = 0;       // messages the simulator stamped during the row
  std::int64_t lost = 0;          // stamped, never seen by the subscriber: must be 0
  std::int64_t duplicates = 0;    // stamped, seen more than once (tolerated)
  // The bridge's own counters during the row, for context.
  std::int64_t accepted = 0;      // records accepted
  std::int64_t published = 0;     // messages the broker client handed over
  std::int64_t droppedByDesign = 0;  // refused, failed or unconfirmed by the client's rules
  double recoverySeconds = 0;     // the slowest recovery of the row
  std::string note;               // anything the numbers do not say
};

enum class BackupFeed { ftpLan, sftpInternet };

struct StackOptions {
  BackupFeed backup = BackupFeed::ftpLan;
  double speed = 10;  // simulator rate against real time
  int cars = 20;
  std::uint64_t seed = 1;
  // The simulator's session begins only once the bridge runs: the feed's
  // folder is empty at the bridge's start, and every stamped message counts.
  bool sessionAfterBridge = false;
};

class FaultStack {
 public:
  // Starts the peers, the subscriber, the simulator and the bridge (the
  // bridge first with sessionAfterBridge), and returns once timing messages
  // reach the subscriber.
  explicit FaultStack(StackOptions options = {});
  ~FaultStack();
  FaultStack(const FaultStack&) = delete;
  FaultStack& operator=(const FaultStack&) = delete;

  // --- counters ---------------------------------------------------------
  Counters counters();

  // --- deliveries -------------------------------------------------------
  // Stamp lines written so far: a row's stretch runs from this at its start
  // to this at its end.
  std::size_t stamped();
  // The tally of lines [from, to) once every one of them arrived, or once
  // nothing more arrived for them in `patience` (an outbox resends after a
  // reconnection, so late arrivals are normal).
  DeliveryTally awaitDeliveries(std::size_t from, std::size_t to,
                                std::chrono::milliseconds patience = std::chrono::seconds(20));
  // Reads every retained message under the session with a fresh subscriber
  // and returns the retained topics stamped in lines [0, to) whose value at
  // the broker is neither their last stamped payload before `to` nor a later
  // one (missing, or older), each with what the broker holds.
  std::vector<std::string> staleRetained(std::size_t to);

  // --- the bridge -------------------------------------------------------
  pid_t bridgePid() const;
  bool bridgeAlive();
  // Sends `signal` and waits for the exit; the exit status as waitpid gives it.
  int stopBridge(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(15));
  void startBridge();
  std::string bridgeLog() const;  // standard error of the current run
  std::filesystem::path stateDir() const;
  // Runs the bridge inside a private mount namespace where `stateDir()` can
  // be remounted read-only or replaced by a tiny tmpfs (see input faults).
  // Must be called before startBridge(); applies to later starts.
  void useMountNamespace(bool on);

  // --- peers ------------------------------------------------------------
  void restartBroker();                // stop, then start on the same ports
  void stopBroker();
  void startBroker();
  // The bridge reaches the broker through a proxy: cut it so that every
  // byte on the bridge's connections, and on new ones, vanishes without an
  // answer (a dead route); restore lets new connections through again.
  void blackholeBrokerLink();
  // A broker restart as the bridge sees it, the broker itself untouched:
  // every connection is closed and new ones are closed at once.
  void resetBrokerLink();
  void restoreBrokerLink();
  void pauseFtp();                     // SIGSTOP every vsftpd process
  void resumeFtp();
  // Restarts the FTP server with each session sending at most
  // kFtpBytesPerSecond (far above what the feed needs, but a large
  // archive's download then lasts long enough to be caught), or uncapped.
  void capFtpRate(bool on);
  // True while the FTP server is part-way through sending the archive
  // named `fileName` (see injectArchive).
  bool ftpSendingPartway(const std::string& fileName);
  static constexpr std::size_t kFtpBytesPerSecond = std::size_t{8} << 20;
  void replaceSftpHostKey();           // sshd restarts with a new host key
  void restoreSftpHostKey();           // ... and with the first one again
  void pauseKafkaFeed();               // the simulator's Kafka side goes silent
  void resumeKafkaFeed();
  // SIGSTOP of the Kafka cluster itself: connections stay open and nothing
  // answers, as with a broker hung on its disk.
  void freezeKafkaBroker();
  void thawKafkaBroker();
  // The bridge's status page on 127.0.0.1.
  std::uint16_t statusPort() const;

  // --- injection --------------------------------------------------------
  // Writes `bytes` as the backup feed's next update archive, numbered in
  // the simulator's sequence. Returns once the simulator answered; throws
  // std::runtime_error with its answer when it failed. The archive's file
  // name in the feed's folder.
  std::string injectArchive(const std::string& bytes);
  // Produces `bytes` as one message on the Kafka timing topic; the same.
  void injectEnvelope(const std::string& bytes);
  // Publishes `payload` on the bridge's command topic; acknowledgements
  // arrive on the ack topic and are collected.
  // With `retained`, the broker keeps it and hands it to every later
  // subscription; an empty retained payload clears it.
  void sendCommand(const std::string& payload, bool retained = false);
  std::vector<std::string> acknowledgements();

  std::string simLog() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pyx::faults

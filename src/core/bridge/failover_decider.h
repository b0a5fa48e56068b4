// Decides which feed the engine publishes from: the Kafka primary while it is
// fresh, the FTP backup once Kafka has been silent for too long, and back to
// Kafka once it is fresh again and the backup has had a minimum dwell time
// (so a flapping primary does not switch the output back and forth).
// The decider reads no clock: every time is an argument, in seconds on the
// engine's monotonic scale. Owned by one engine and touched only inside its
// operations; not for concurrent use.
#pragma once

#include "core/feed/feed_kind.h"

namespace pyx {

class FailoverDecider {
 public:
  // All timestamps start at `now0`, so the primary has a grace period of
  // `staleAfter` seconds before its first record is due. `initial` is
  // `backup` when the bridge runs without a primary feed at all: starting on
  // the primary would drop every backup record of that grace period.
  FailoverDecider(double now0, double staleAfter, double recoverWithin, double minBackupDwell,
                  ActiveSource initial = ActiveSource::primary);

  // Notes the arrival of a record at `now`. Only a Kafka arrival matters to
  // the decision; an FTP arrival is kept but never consulted. The time is
  // stored as given, even when it is earlier than the stored one.
  void recordReceived(FeedKind kind, double now);

  // The verdict at `now`, switching at most once per call:
  //  on primary: to backup when Kafka has been silent for more than staleAfter;
  //  on backup:  to primary when Kafka's last record is at most recoverWithin
  //              old and the backup has been active for at least minBackupDwell.
  // Times that go backwards are used as they come: a negative silence is
  // never stale, a negative dwell blocks the return.
  ActiveSource evaluate(double now);

  ActiveSource active() const { return active_; }
  // When the primary's last record arrived, or `now0` before its first.
  double lastPrimary() const { return lastPrimary_; }
  double staleAfter() const { return staleAfter_; }
  double recoverWithin() const { return recoverWithin_; }
  double minBackupDwell() const { return minBackupDwell_; }

 private:
  double staleAfter_;
  double recoverWithin_;
  double minBackupDwell_;
  ActiveSource active_;
  double lastPrimary_;
  double lastBackup_;  // the backup's last arrival; the rule does not read it
  double switchedAt_;  // last change of active_, or construction
};

}  // namespace pyx

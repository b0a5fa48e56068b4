// The failover rule between the Kafka primary and the FTP backup.
#include "core/bridge/failover_decider.h"

namespace pyx {

FailoverDecider::FailoverDecider(double now0, double staleAfter, double recoverWithin, double minBackupDwell,
                                 ActiveSource initial)
    : staleAfter_(staleAfter),
      recoverWithin_(recoverWithin),
      minBackupDwell_(minBackupDwell),
      active_(initial),
      lastPrimary_(now0),
      lastBackup_(now0),
      switchedAt_(now0) {}

void FailoverDecider::recordReceived(FeedKind kind, double now) {
  switch (kind) {
    case FeedKind::kafka:
      lastPrimary_ = now;
      break;
    case FeedKind::ftp:
      lastBackup_ = now;
      break;
  }
}

ActiveSource FailoverDecider::evaluate(double now) {
  const double silence = now - lastPrimary_;
  switch (active_) {
    case ActiveSource::primary:
      if (silence > staleAfter_) {
        active_ = ActiveSource::backup;
        switchedAt_ = now;
      }
      break;
    case ActiveSource::backup:
      // The backup's own freshness plays no part: with the primary silent
      // there is nothing better to switch to.
      if (silence <= recoverWithin_ && now - switchedAt_ >= minBackupDwell_) {
        active_ = ActiveSource::primary;
        switchedAt_ = now;
      }
      break;
  }
  return active_;
}

}  // namespace pyx

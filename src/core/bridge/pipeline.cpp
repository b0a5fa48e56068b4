// The pipeline's assembly.
#include "core/bridge/pipeline.h"

#include <utility>

#include "core/feed/feed_zone.h"
#include "core/feed/swiss_timing_parser.h"
#include "core/publish/topic_mapper.h"

namespace pyx {

std::shared_ptr<BridgeEngine> makeEngine(const PipelineSettings& settings, std::shared_ptr<MqttPublishing> publisher,
                                         ActiveSource initial) {
  return std::make_shared<BridgeEngine>(TopicMapper(settings.topicRoot, settings.session), std::move(publisher),
                                        0.0, settings.timings, initial);
}

asio::awaitable<void> Pipeline::run(BootClock::duration tickInterval) const {
  // Held in the coroutine's own locals so both sources stay referenced for the whole engine run.
  const std::shared_ptr<FeedSource> primaryFeed = primary;
  const std::shared_ptr<FeedSource> backupFeed = backup;
  co_await engine->run(primaryFeed, backupFeed, tickInterval);
}

Pipeline assemblePipeline(asio::any_io_executor executor, const PipelineSettings& settings,
                          std::shared_ptr<VersionedFeedTransport> transport,
                          std::shared_ptr<KafkaConsuming> consumer, std::shared_ptr<MqttPublishing> publisher) {
  // Read before `consumer` is moved into the Kafka source below.
  const bool primaryUsed = consumer != nullptr;
  Pipeline pipeline;
  pipeline.backup = std::make_shared<FtpPollingSource>(
      executor, std::string(PipelineSettings::kBackupName), std::move(transport),
      std::make_shared<const SwissTimingParser>(kFeedZone), settings.pollIntervalSeconds, settings.startFromLatest,
      settings.onBackupError, settings.onBackupSuccess);
  // Both must be set before records() starts the poll loop, which happens only when the engine
  // runs.
  if (settings.resumeAfter) pipeline.backup->resumeAfter(*settings.resumeAfter);
  pipeline.backup->setMemoryBudget(settings.pollMemoryBytes);
  // Read again after a restart: the records a switch might still need.
  if (settings.onBackupSettled) {
    // The settle lag is the engine's catch-up window, so a version is reported only once a switch
    // could no longer need its records again.
    pipeline.backup->trackDelivery(BridgeEngine::catchUpWindow(settings.timings), settings.onBackupSettled);
  }
  pipeline.primary =
      std::make_shared<KafkaSource>(executor, std::string(PipelineSettings::kPrimaryName), std::move(consumer));
  // Without a consumer the backup is active whatever initialSource says; with one and no
  // initialSource, the primary starts active.
  pipeline.engine =
      makeEngine(settings, std::move(publisher),
                 primaryUsed ? settings.initialSource.value_or(ActiveSource::primary) : ActiveSource::backup);
  return pipeline;
}

}  // namespace pyx

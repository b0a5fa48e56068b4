// Prometheus text for the status server.
#include "app/status/status_metrics.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "app/build_version.h"

namespace pyx {
namespace {

// Sample values as the format reads them: shortest round-trip decimals, and
// NaN / +Inf / -Inf spelled its way.
std::string sampleValue(double value) {
  // NaN and infinities are handled first because to_chars would spell them differently. The
  // shortest form round-trips, so 0.1 prints as "0.1" and not with extra digits. 64 bytes holds
  // any shortest double; should to_chars still fail, the sample reads "NaN".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char text[64];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  return ec == std::errc{} ? std::string(text, end) : std::string("NaN");
}

// Each family's HELP and TYPE lines come once, before its samples. The help text is appended as
// given.
void addFamily(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// name may already carry its label set, as in the active-source, dropped and feed-error samples
// below.
void addSample(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(" ").append(value).append("\n");
}

// A family of one unlabelled sample.
void addMetric(std::string& out, std::string_view name, std::string_view type, std::string_view help,
               std::string_view value) {
  addFamily(out, name, type, help);
  addSample(out, name, value);
}

// A label value as the format reads it: backslash, double quote and line
// feed escaped.
std::string labelValue(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string metricsText(const AppState& state) {
  std::string out;
  // Reserved up front so the appends below rarely reallocate. Families always appear in this fixed
  // order.
  out.reserve(4096);
  addMetric(out, "pyx_bridge_running", "gauge", "Whether the bridge is running (1) or stopped (0).",
            state.running ? "1" : "0");
  addMetric(out, "pyx_mqtt_connected", "gauge", "Whether the broker connection is live (1) or not (0).",
            state.connected ? "1" : "0");
  addFamily(out, "pyx_active_source", "gauge",
            "The feed the bridge publishes from: 1 for the active one, 0 for the other.");
  // Exactly one of the two samples is 1: primary when the primary is active, backup for any other
  // source.
  const bool primary = state.activeSource == ActiveSource::primary;
  addSample(out, "pyx_active_source{source=\"primary\"}", primary ? "1" : "0");
  addSample(out, "pyx_active_source{source=\"backup\"}", primary ? "0" : "1");
  addMetric(out, "pyx_messages_published_total", "counter",
            "Messages published since the bridge last started; starts again from 0 at every start.",
            std::to_string(state.totalPublished));
  addMetric(out, "pyx_records_accepted_total", "counter",
            "Records taken from the active feed since the bridge last started.",
            std::to_string(state.recordsAccepted));
  addMetric(out, "pyx_results_withheld_total", "counter",
            "Classification rows held back as unchanged since the bridge last started.",
            std::to_string(state.resultsWithheld));
  addMetric(
      out, "pyx_messages_handed_over_total", "counter",
      "Messages of every kind the broker client wrote (QoS 0) or had acknowledged (QoS 1) since the bridge "
      "last started.",
      std::to_string(state.delivery.handedOver));
  addMetric(out, "pyx_messages_confirmed_total", "counter",
            "Messages the broker is known to have: acknowledged (QoS 1), or written (QoS 0) before an "
            "acknowledgement or a clean close on the same connection, since the bridge last started.",
            std::to_string(state.delivery.confirmed));
  // One family with a sample per reason. The three reason samples are always present, even at 0.
  addFamily(out, "pyx_messages_dropped_total", "counter",
            "Messages of every kind the broker client gave up since the bridge last started: publish_failed "
            "when the client library refused or abandoned one on a live connection, bad_topic for names a "
            "broker refuses, outbox_overflow for the oldest waiting ones when the outbox was full.");
  addSample(out, "pyx_messages_dropped_total{reason=\"publish_failed\"}",
            std::to_string(state.delivery.failed));
  addSample(out, "pyx_messages_dropped_total{reason=\"bad_topic\"}", std::to_string(state.delivery.badTopic));
  addSample(out, "pyx_messages_dropped_total{reason=\"outbox_overflow\"}",
            std::to_string(state.delivery.overflowDropped));
  addMetric(
      out, "pyx_outbox_messages", "gauge",
      "Messages in the broker client's outbox now: waiting for the broker, or sent and not yet confirmed.",
      std::to_string(state.delivery.outboxMessages));
  addMetric(out, "pyx_outbox_bytes", "gauge",
            "Bytes the outbox holds now, counted against mqtt_outbox_bytes.",
            std::to_string(state.delivery.outboxBytes));
  addMetric(
      out, "pyx_messages_unconfirmed_total", "counter",
      "Of the messages handed over, those written at QoS 0 on a connection that died before a later "
      "acknowledgement showed the broker had read them (each sent again), since the bridge last started.",
      std::to_string(state.delivery.unconfirmed));
  // Rates go through sampleValue because they are fractional. Counters and gauges above go through
  // to_string as integers.
  addMetric(out, "pyx_messages_per_second", "gauge",
            "Messages published per second over the last refresh period.", sampleValue(state.msgPerSec));
  addMetric(out, "pyx_messages_delivered_per_second", "gauge",
            "Messages the broker client wrote (QoS 0) or had acknowledged (QoS 1) per second over the last "
            "refresh period; 0 while the broker is away.",
            sampleValue(state.deliveredPerSec));
  addFamily(out, "pyx_feed_errors_total", "counter",
            "Feed errors since the program launched: Kafka client errors (primary) and failed poll steps "
            "(backup).");
  addSample(out, "pyx_feed_errors_total{feed=\"primary\"}", std::to_string(state.primaryErrors));
  addSample(out, "pyx_feed_errors_total{feed=\"backup\"}", std::to_string(state.backupErrors));
  addMetric(out, "pyx_failovers_total", "counter",
            "Changes of the active feed (to the backup and back) since the program launched.",
            std::to_string(state.failovers));
  addMetric(out, "pyx_broker_reconnections_total", "counter",
            "Broker connections regained after one was lost, since the program launched.",
            std::to_string(state.brokerReconnections));
  addFamily(out, "pyx_last_record_timestamp_seconds", "gauge",
            "When the active feed last gave a record, in Unix seconds; no sample before the first one.");
  // Before the first record, only the HELP and TYPE lines appear, with no sample.
  if (state.lastRecordUnixSeconds) {
    addSample(out, "pyx_last_record_timestamp_seconds", std::to_string(*state.lastRecordUnixSeconds));
  }
  addMetric(out, "pyx_uptime_seconds", "gauge", "Seconds since the program launched.",
            std::to_string(state.uptimeSeconds));
  addFamily(out, "pyx_build_info", "gauge", "Always 1; the version the program was built as, in its label.");
  // The version goes through labelValue, so a quote or backslash in it cannot end the label early.
  // The sample value is always 1.
  addSample(out, "pyx_build_info{version=\"" + labelValue(buildVersion()) + "\"}", "1");
  return out;
}

}  // namespace pyx

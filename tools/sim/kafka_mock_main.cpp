// pyx-kafka-mock: librdkafka's mock Kafka cluster as a process of its own,
// for demos and benchmarks that need a broker on loopback. Prints
// "bootstrap: HOST:PORT" once it listens and runs until SIGINT or SIGTERM.
// The main thread only waits for the signal; the cluster runs on
// librdkafka's threads.
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: pyx-kafka-mock [--topic TOPIC]...\n"
    "Starts a one-broker mock Kafka cluster on a loopback port, creates each TOPIC with one\n"
    "partition, prints \"bootstrap: HOST:PORT\" and runs until SIGINT or SIGTERM.\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> topics;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--topic" && i + 1 < argc && argv[i + 1][0] != '\0') {
      topics.emplace_back(argv[++i]);
      continue;
    }
    std::fprintf(stderr, "pyx-kafka-mock: %s %s\n%s", argv[i],
                 arg == "--topic" ? "needs a topic name" : "is no option", kUsage);
    return 2;
  }

  // Blocked before librdkafka starts its threads, so the signal is left for
  // sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  char reason[512] = {};
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  // The handle only hosts the cluster; it has no broker to talk to and would
  // warn about it.
  if (rd_kafka_conf_set(conf, "log_level", "3", reason, sizeof reason) != RD_KAFKA_CONF_OK) {
    std::fprintf(stderr, "pyx-kafka-mock: %s\n", reason);
    rd_kafka_conf_destroy(conf);
    return 1;
  }
  rd_kafka_t* handle = rd_kafka_new(RD_KAFKA_PRODUCER, conf, reason, sizeof reason);
  if (handle == nullptr) {
    std::fprintf(stderr, "pyx-kafka-mock: %s\n", reason);
    rd_kafka_conf_destroy(conf);
    return 1;
  }
  rd_kafka_mock_cluster_t* cluster = rd_kafka_mock_cluster_new(handle, 1);
  if (cluster == nullptr) {
    std::fprintf(stderr, "pyx-kafka-mock: the mock cluster did not start\n");
    rd_kafka_destroy(handle);
    return 1;
  }
  int status = 0;
  for (const std::string& topic : topics) {
    const rd_kafka_resp_err_t err = rd_kafka_mock_topic_create(cluster, topic.c_str(), 1, 1);
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      std::fprintf(stderr, "pyx-kafka-mock: topic %s: %s\n", topic.c_str(), rd_kafka_err2str(err));
      status = 1;
    }
  }
  if (status == 0) {
    std::printf("bootstrap: %s\n", rd_kafka_mock_cluster_bootstraps(cluster));
    std::fflush(stdout);
    int signal = 0;
    sigwait(&signals, &signal);
  }
  rd_kafka_mock_cluster_destroy(cluster);
  rd_kafka_destroy(handle);
  return status;
}

// Stamp log lines through the bridge's topic mapper.
#include "sim/stamp_log.h"

#include <cerrno>
#include <cstring>
#include <utility>
#include <variant>
#include <vector>

namespace pyx::sim {
namespace {

// Any root and session do: only what follows them is written.
const TopicMapper& mapper() {
  // Built once, on first use. Root "r" and session "s" only set the prefix that lines() strips.
  static const TopicMapper instance("r", "s");
  return instance;
}

}  // namespace

std::expected<StampLog, std::string> StampLog::open(const std::filesystem::path& path) {
  // "w" creates or truncates the file. The glibc "e" flag sets close-on-exec.
  std::FILE* file = std::fopen(path.c_str(), "we");
  if (file == nullptr) return std::unexpected(path.string() + ": " + std::strerror(errno));
  return StampLog(file, path);
}

StampLog::~StampLog() {
  if (file_ != nullptr) std::fclose(file_);
}

// The moved-from log is left with a null file_, so its destructor closes nothing.
StampLog::StampLog(StampLog&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)), path_(std::move(other.path_)), throttle_(std::move(other.throttle_)) {}

StampLog& StampLog::operator=(StampLog&& other) noexcept {
  if (this != &other) {
    // Closes this log's own file before taking over the other's.
    if (file_ != nullptr) std::fclose(file_);
    file_ = std::exchange(other.file_, nullptr);
    path_ = std::move(other.path_);
    throttle_ = std::move(other.throttle_);
  }
  return *this;
}

std::string StampLog::lines(std::int64_t sendMicros, std::span<const TimingRecord> records,
                            ResultThrottle& throttle) {
  // Each topic is written from this prefix's length on, which takes for granted that every mapped
  // topic starts with root and session.
  const std::string prefix = mapper().root() + "/" + mapper().session() + "/";
  const std::string stamp = std::to_string(sendMicros) + " ";
  std::string out;
  std::vector<MqttMessage> messages;
  for (const TimingRecord& record : records) {
    // A Result row the throttle withholds is skipped before mapping. Every other record is mapped.
    if (const auto* row = std::get_if<Result>(&record); row && !throttle.shouldPublish(*row)) continue;
    // One vector is reused across records; it is cleared because appendMessages adds to it.
    messages.clear();
    mapper().appendMessages(record, messages);
    for (const MqttMessage& m : messages) {
      out += stamp;
      out.append(m.topic, prefix.size());
      out += ' ';
      out += m.payload;
      out += '\n';
    }
  }
  return out;
}

std::expected<void, std::string> StampLog::write(std::int64_t sendMicros,
                                                 std::span<const TimingRecord> records) {
  const std::string text = lines(sendMicros, records, throttle_);
  // Flushes after every write. A short write or a failed flush gives an error naming the path and
  // errno.
  if (std::fwrite(text.data(), 1, text.size(), file_) != text.size() || std::fflush(file_) != 0) {
    return std::unexpected(path_.string() + ": " + std::strerror(errno));
  }
  return {};
}

}  // namespace pyx::sim

// The decode command: files in, console lines out, through the same
// throttle, mapper and console publisher the bridge uses.
#include "app/cli/decode_command.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/bounded_read.h"
#include "core/publish/console_publisher.h"
#include "core/feed/kafka_envelope_decoder.h"
#include "core/feed/swiss_timing_parser.h"
#include "core/bridge/pipeline.h"
#include "core/publish/topic_tree.h"
#include "core/feed/feed_zone.h"

namespace pyx {
namespace {

// 64 MiB (64 << 20 bytes) per XML document.
constexpr std::size_t kMaxDocumentBytes = 64u << 20;
// 1 MiB (1 << 20 bytes) per envelope line; a longer line is cut and later counted as skipped.
constexpr std::size_t kMaxEnvelopeLineBytes = 1u << 20;

struct Options {
  std::string mode;
  std::vector<std::string> files;
  std::string session = "Prologue Session 1";
  std::string root{kTimingRoot};
};

constexpr std::string_view kUsage =
    "usage: pyx-bridge decode xml FILE... [--session NAME] [--root TOPIC]\n"
    "       pyx-bridge decode kafka FILE [--session NAME] [--root TOPIC]\n"
    "FILE - reads standard input; kafka files hold one envelope per line.\n";

// Options may sit anywhere. The first bare word becomes the mode and later ones become files. The
// mode is checked only at the end: xml needs at least one file and kafka exactly one, so "kafka a
// b" and an unknown mode both print the usage.
std::optional<Options> parseOptions(std::span<const std::string_view> args, std::ostream& err) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto a = args[i];
    if (a == "--session" || a == "--root") {
      if (i + 1 == args.size()) {
        err << "pyx-bridge decode: " << a << " needs a value\n" << kUsage;
        return std::nullopt;
      }
      (a == "--session" ? o.session : o.root) = std::string(args[++i]);
    } else if (a.starts_with("--")) {
      err << "pyx-bridge decode: unknown option " << a << "\n" << kUsage;
      return std::nullopt;
    } else if (o.mode.empty()) {
      o.mode = a;
    } else {
      o.files.emplace_back(a);
    }
  }
  const bool ok = (o.mode == "xml" && !o.files.empty()) || (o.mode == "kafka" && o.files.size() == 1);
  if (!ok) {
    err << kUsage;
    return std::nullopt;
  }
  return o;
}

// Records to console lines, as the bridge would publish them: unchanged
// classification rows are withheld across all inputs of one run.
// Runs each record through the bridge's own engine, the record path the
// bridge publishes by, with one feed only: unchanged classification rows are
// withheld as the bridge withholds them.
class Printer {
 public:
  // The console publisher captures `out` by reference, so `out` must outlive the printer. XML
  // input is delivered as the FTP feed with the backup active, and Kafka input as the primary with
  // the primary active, so the single feed is always the active one.
  Printer(const Options& o, std::ostream& out, FeedKind kind) : kind_(kind) {
    PipelineSettings settings;
    settings.topicRoot = o.root;
    settings.session = o.session;
    engine_ = makeEngine(settings,
                         std::make_shared<ConsolePublisher>([&out](const std::string& line) { out << line << '\n'; }),
                         kind == FeedKind::kafka ? ActiveSource::primary : ActiveSource::backup);
  }

  // Each record gets its own run of the loop: run drains the delivery, and restart is needed
  // because a stopped io_context would otherwise return at once on the next call.
  void print(TimingRecord record) {
    // Engine time stands still: the one feed never goes stale.
    asio::co_spawn(io_, engine_->deliver(SourcedRecord{kind_, std::move(record)}, 0.0), asio::detached);
    io_.run();
    io_.restart();
  }

 private:
  // Declared before engine_, so it is destroyed after it.
  asio::io_context io_;
  FeedKind kind_;
  std::shared_ptr<BridgeEngine> engine_;
};

// A file that cannot be read or parsed is reported and skipped with status 1, and the remaining
// files are still printed. The one printer carries the engine's memory across files, so a row
// unchanged since an earlier file is withheld.
int decodeXml(const Options& o, std::istream& in, std::ostream& err, Printer& printer) {
  const SwissTimingParser parser(kFeedZone);
  int status = 0;
  for (const auto& file : o.files) {
    auto bytes = readWhole(file, in, kMaxDocumentBytes);
    if (!bytes) {
      err << file << ": " << bytes.error() << '\n';
      status = 1;
      continue;
    }
    const auto records = parser.parse(*bytes);
    if (!records) {
      err << file << ": " << records.error().message << '\n';
      status = 1;
      continue;
    }
    for (const auto& record : *records) printer.print(record);
  }
  return status;
}

// Reads the single file, or `in` when it is "-", as one envelope per line.
int decodeKafka(const Options& o, std::istream& in, std::ostream& err, Printer& printer) {
  const KafkaEnvelopeDecoder decoder(kFeedZone);
  const auto& file = o.files.front();
  std::ifstream opened;
  std::istream* source = &in;
  if (file != "-") {
    opened.open(file, std::ios::binary);
    if (!opened) {
      err << file << ": cannot open: " << std::strerror(errno) << '\n';
      return 1;
    }
    source = &opened;
  }
  std::size_t total = 0;
  std::size_t skipped = 0;
  BoundedLineReader lines(*source, kMaxEnvelopeLineBytes);
  while (const auto line = lines.next()) {
    // Blank lines are neither counted nor reported, but a truncated line counts even when its kept
    // prefix is blank.
    if (line->text.find_first_not_of(" \t\r") == std::string::npos && !line->truncated) continue;
    ++total;
    // A truncated line is never handed to the decoder and counts as skipped.
    const auto record = line->truncated ? std::nullopt : decoder.decode(line->text);
    if (!record) {
      ++skipped;
      continue;
    }
    printer.print(*record);
  }
  // bad() separates a read failure from ordinary end of input; it gives 1 even after records were
  // printed.
  if (source->bad()) {
    err << file << ": read error\n";
    return 1;
  }
  // Undecodable envelopes leave the exit status at 0 and only produce a summary, e.g. 2 failures
  // among 10 non-blank lines gives "skipped 2 of 10 ...".
  if (skipped != 0) err << "skipped " << skipped << " of " << total << " envelopes that did not decode\n";
  return 0;
}

}  // namespace

int runDecodeCommand(std::span<const std::string_view> args, std::istream& in, std::ostream& out,
                     std::ostream& err) {
  // Help counts only as the sole word; "--help" among other words is an unknown option with exit
  // 2.
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    out << kUsage;
    return 0;
  }
  const auto options = parseOptions(args, err);
  if (!options) return 2;
  // parseOptions has already limited the mode to xml or kafka.
  Printer printer(*options, out, options->mode == "xml" ? FeedKind::ftp : FeedKind::kafka);
  const int status = options->mode == "xml" ? decodeXml(*options, in, err, printer)
                                            : decodeKafka(*options, in, err, printer);
  out.flush();
  return status;
}

}  // namespace pyx

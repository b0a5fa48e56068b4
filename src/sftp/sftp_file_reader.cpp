// Pipelined whole-file reads over libssh's asynchronous SFTP reads.
//
// libssh 0.10 keeps answers that arrive while it waits for another request
// in a queue, but every wait reads one more answer off the channel before it
// looks in that queue. An answer taken by someone else's wait can therefore
// only be collected while at least one answer is still on its way; with
// none left the wait blocks for good. Everything below is ordered to keep
// that from happening:
// - opening, inspecting and closing (libssh waits for those at once) only
//   happen while no read is in flight, so they take no read's answer;
// - reads are waited for in the order they were sent, which is the order
//   servers answer in, so each wait takes its own answer first;
// - should a server answer out of order anyway, a wait whose answer is
//   already queued with nothing else on its way first sends a one-byte
//   stand-in read to give libssh an answer to read, and the session goes on
//   with one request at a time. The stand-in's answer stays queued until the
//   session ends.
#include "sftp/sftp_file_reader.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <utility>

#include "sftp/libssh_handles.h"

namespace pyx {
namespace {

// Every SFTP server must serve reads of this size; larger ones may come
// back short.
constexpr std::uint32_t kChunkBytes = 32768;
// Requests in flight per file: enough to keep a long link busy for an
// update archive of a few hundred kilobytes.
constexpr std::size_t kRequestsPerFile = 8;

struct Transfer {
  const std::string* path = nullptr;
  SftpFileHandle file;
  // The size the server reported when the file was opened; unknown counts
  // as unbounded, and the limit then stops the reading.
  std::uint64_t size = std::numeric_limits<std::uint64_t>::max();
  std::uint32_t chunk = kChunkBytes;
  std::string data;
  std::uint64_t nextOffset = 0;  // where the next request starts
  std::size_t inFlight = 0;
  // A short answer left a gap: no new requests until the ones in flight
  // are in, then reading goes on from the end of the data.
  bool stalled = false;
  bool atEnd = false;  // the server said end of file at data.size()
  std::optional<FileRead> failure;
  bool finished = false;
};

struct Request {
  std::size_t transfer = 0;
  std::uint32_t id = 0;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
};

// Answers libssh has read off the channel and queued for a later wait.
std::size_t queuedAnswers(sftp_session sftp) {
  std::size_t count = 0;
  for (sftp_request_queue entry = sftp->queue; entry != nullptr; entry = entry->next) ++count;
  return count;
}

bool isQueued(sftp_session sftp, std::uint32_t id) {
  for (sftp_request_queue entry = sftp->queue; entry != nullptr; entry = entry->next) {
    if (entry->message != nullptr && entry->message->id == id) return true;
  }
  return false;
}

class Reader {
 public:
  Reader(sftp_session sftp, const std::vector<std::string>& paths, std::size_t maxFileBytes,
         SftpReadState& state, JobProgress& progress, const SftpFailureCheck& check)
      : sftp_(sftp),
        maxBytes_(maxFileBytes),
        state_(state),
        progress_(progress),
        check_(check),
        transfers_(paths.size()) {
    for (std::size_t i = 0; i < paths.size(); ++i) transfers_[i].path = &paths[i];
    finishOrder_.reserve(paths.size());
    buffer_.resize(kChunkBytes);
  }

  std::vector<FileRead> run() {
    for (std::size_t i = 0; i < transfers_.size(); ++i) open(i);
    refill();
    while (!queue_.empty()) {
      const Request request = queue_.front();
      queue_.pop_front();
      receive(request);
      refill();
    }
    // Nothing is in flight any more: the closes' waits take only their own
    // answers.
    std::vector<FileRead> results;
    results.reserve(transfers_.size());
    for (const std::size_t index : finishOrder_) {
      Transfer& t = transfers_[index];
      if (t.file) {
        t.file.reset();
        progress_.answered();
      }
      results.push_back(outcome(index));
    }
    return results;
  }

 private:
  void fail(Transfer& t, FileRead::Status status, std::string error) {
    if (t.failure) return;
    t.failure.emplace();
    t.failure->status = status;
    t.failure->error = std::move(error);
  }

  void failTooLarge(Transfer& t) {
    fail(t, FileRead::Status::tooLarge,
         *t.path + ": archive file larger than " + std::to_string(maxBytes_) + " bytes");
  }

  // A libssh call for `t` failed: the whole session (check_ throws) or just
  // this file.
  void failRequest(Transfer& t, const std::string& doing) {
    const std::string why = check_(doing + " " + *t.path);
    fail(t, FileRead::Status::failed, doing + " " + *t.path + ": " + why);
  }

  void open(std::size_t index) {
    Transfer& t = transfers_[index];
    t.file.reset(sftp_open(sftp_, t.path->c_str(), O_RDONLY, 0));
    if (!t.file) return failRequest(t, "cannot open");
    progress_.answered();

    const SftpAttributesHandle attributes(sftp_fstat(t.file.get()));
    if (!attributes) return failRequest(t, "cannot inspect");
    progress_.answered();
    if ((attributes->flags & SSH_FILEXFER_ATTR_SIZE) != 0) {
      t.size = attributes->size;
      if (t.size > maxBytes_) return failTooLarge(t);
      t.data.reserve(static_cast<std::size_t>(t.size));
    }
  }

  std::size_t maxInFlight() const { return state_.oneAtATime ? 1 : transfers_.size() * kRequestsPerFile; }

  bool readingDone(const Transfer& t) const {
    return t.inFlight == 0 && (t.failure || t.atEnd || t.data.size() >= t.size);
  }

  // Sends what fits for every unfinished file and notes the files that are
  // done.
  void refill() {
    for (std::size_t i = 0; i < transfers_.size(); ++i) {
      Transfer& t = transfers_[i];
      if (t.finished) continue;
      issue(i);
      if (readingDone(t)) {
        t.finished = true;
        finishOrder_.push_back(i);
      }
    }
  }

  void issue(std::size_t index) {
    Transfer& t = transfers_[index];
    if (t.stalled) {
      if (t.inFlight > 0) return;
      t.stalled = false;
      t.nextOffset = t.data.size();
    }
    // One request starting at the reported size or beyond is enough to see
    // the end of the file, or to notice that it grew.
    while (!t.failure && !t.atEnd && t.inFlight < kRequestsPerFile && queue_.size() < maxInFlight() &&
           t.nextOffset <= std::max<std::uint64_t>(t.size, t.data.size())) {
      sftp_seek64(t.file.get(), t.nextOffset);
      const int id = sftp_async_read_begin(t.file.get(), t.chunk);
      if (id < 0) return failRequest(t, "cannot read");
      queue_.push_back(Request{index, static_cast<std::uint32_t>(id), t.nextOffset, t.chunk});
      ++t.inFlight;
      t.nextOffset += t.chunk;
    }
  }

  void receive(const Request& request) {
    Transfer& t = transfers_[request.transfer];
    // queue_ no longer holds this request, libssh still expects its answer.
    const std::size_t onTheirWay = queue_.size() + 1 + state_.strandedAnswers;
    if (isQueued(sftp_, request.id) && queuedAnswers(sftp_) >= onTheirWay) {
      sftp_seek64(t.file.get(), 0);
      if (sftp_async_read_begin(t.file.get(), 1) >= 0) ++state_.strandedAnswers;
      state_.oneAtATime = true;
    }
    // libssh answers every read of a handle that saw the end of file with 0
    // at once, leaving the server's answer queued for good; seeking clears
    // that mark, so every answer is taken off the channel.
    sftp_seek64(t.file.get(), request.offset);
    const int n = sftp_async_read(t.file.get(), buffer_.data(), request.length, request.id);
    --t.inFlight;
    if (n < 0) return failRequest(t, "cannot read");
    progress_.answered();
    // Answers after a gap, or for a file that already failed, are dropped;
    // the gap is asked for again once they are all in.
    if (t.failure || t.atEnd || request.offset != t.data.size()) return;
    const auto got = static_cast<std::size_t>(n);
    if (got == 0) {
      t.atEnd = true;
      return;
    }
    if (got > maxBytes_ - t.data.size()) return failTooLarge(t);
    t.data.append(buffer_.data(), got);
    if (got < request.length && t.data.size() < t.size) {
      // Short before the end: the server serves smaller reads than asked.
      t.chunk = static_cast<std::uint32_t>(got);
      t.stalled = true;
    }
  }

  FileRead outcome(std::size_t index) {
    Transfer& t = transfers_[index];
    FileRead read;
    if (t.failure)
      read = std::move(*t.failure);
    else
      read.bytes = std::move(t.data);
    read.index = index;
    return read;
  }

  sftp_session sftp_;
  std::size_t maxBytes_;
  SftpReadState& state_;
  JobProgress& progress_;
  const SftpFailureCheck& check_;
  std::vector<Transfer> transfers_;
  std::deque<Request> queue_;  // reads in flight, oldest first: the order the server answers in
  std::vector<std::size_t> finishOrder_;
  std::string buffer_;
};

}  // namespace

std::vector<FileRead> readWholeFiles(sftp_session sftp, const std::vector<std::string>& paths,
                                     std::size_t maxFileBytes, SftpReadState& state, JobProgress& progress,
                                     const SftpFailureCheck& check) {
  Reader reader(sftp, paths, maxFileBytes, state, progress, check);
  return reader.run();
}

}  // namespace pyx

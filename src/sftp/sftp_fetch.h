// Reading many files whole over the SFTP request layer in a few round trips,
// however many there are: each file's open and size request go out together
// and with every other file's, its reads go out together once its handle is
// in, and its close is sent without waiting for the answer. Files are
// handed back one by one as each finishes, so the caller can use a file
// while the others are still on their way. Used by the SFTP transport: the
// fetch lives on the loop between jobs, each next() runs on a worker, one at
// a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "sftp/sftp_client.h"

namespace pyx {

// The outcome of one file.
struct FileFetched {
  enum class Status {
    ok,        // `bytes` holds the whole file
    absent,    // no file of that name
    failed,    // the server refused or failed a request for it
    tooLarge,  // larger than the limit, by its size or by what it sent
  };

  std::size_t index = 0;  // position of the file in the request
  Status status = Status::ok;
  std::string bytes;
  std::string error;  // for the other statuses: what went wrong, naming the path
};

struct FetchLimits {
  std::size_t filesAtOnce = 32;  // files being opened or read at once
  std::size_t maxFileBytes = std::size_t{64} << 20;
  // File data gathered at once (by the sizes the server reports): a file
  // that does not fit waits until others are handed back, unless it is
  // alone.
  std::size_t bytesAtOnce = std::size_t{64} << 20;
};

class SftpFetch {
 public:
  SftpFetch(std::vector<std::string> paths, FetchLimits limits);

  // Sends what may go, then takes answers until at least one file is
  // finished and no further answer is there without waiting; returns the
  // files finished, in the order they finished. Empty once every file is.
  // Throws SshError only when the stream breaks (the session is lost).
  std::vector<FileFetched> next(SftpClient& client, JobProgress& progress);

  // Also asks for the attributes of `path` (the files' folder), after the
  // first files' requests and in the same round trip. Before the first
  // next().
  void alsoStat(std::string path) { folder_ = std::move(path); }
  // The folder's modification time, once next() has returned empty, when
  // alsoStat() asked and the server told.
  std::optional<std::uint32_t> folderModified() const { return folderModified_; }

  // Opens no further file: the files not opened yet are never reported;
  // the ones under way still finish.
  void stopStarting() { stopStarting_ = true; }

  // For a fetch given up before it finished, on the next job of the same
  // client: drops the answers still due and closes the files still open.
  void abandon(SftpClient& client);

 private:
  struct File {
    std::string path;
    enum class State { waiting, opening, queued, reading, done } state = State::waiting;
    std::optional<std::string> handle;
    bool statAnswered = false;
    std::optional<std::uint64_t> size;  // as reported with the open
    std::size_t reserved = 0;           // bytes of the budget held
    std::string data;
    std::uint64_t nextOffset = 0;  // where the next read starts
    std::uint32_t chunk = 0;
    std::size_t inFlight = 0;
    // A short answer left a gap: no new reads until the ones out are in,
    // then reading goes on from the end of the data.
    bool stalled = false;
    bool atEnd = false;     // the server said end of file at data.size()
    bool endAsked = false;  // the read at the reported size is out
    bool grew = false;      // more came than the reported size
  };
  struct Pending {
    std::size_t file = 0;
    enum class Kind { open, stat, read, folder } kind = Kind::open;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
  };

  void startFiles(SftpClient& client);
  void startReading(SftpClient& client);
  void issueReads(SftpClient& client, std::size_t index);
  void take(SftpClient& client, sftp::Reply reply);
  void takeOpen(SftpClient& client, std::size_t index, const sftp::Reply& reply);
  void takeRead(SftpClient& client, std::size_t index, const Pending& read, const sftp::Reply& reply);
  void readyToRead(SftpClient& client, std::size_t index);
  void finish(SftpClient& client, std::size_t index, FileFetched::Status status, std::string error);

  std::vector<File> files_;
  FetchLimits limits_;
  std::unordered_map<std::uint32_t, Pending> pending_;
  std::size_t nextToStart_ = 0;
  std::size_t active_ = 0;    // files opening, queued or reading
  std::size_t reserved_ = 0;  // bytes of the budget held
  std::size_t readsInFlight_ = 0;
  bool stopStarting_ = false;
  std::vector<FileFetched> finished_;
  std::optional<std::string> folder_;  // to stat, until its request goes out
  bool folderDue_ = false;             // its answer has not come yet
  std::optional<std::uint32_t> folderModified_;
};

}  // namespace pyx

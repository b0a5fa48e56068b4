// Reading several files whole over one SFTP channel at the same time: the
// chunk reads of all files are in flight together, so the data of a group
// of files costs about one round trip instead of one per chunk per file.
// Used by the SSH session for the feed transport's downloads; runs on the
// session's worker thread and blocks until every file has finished.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <libssh/sftp.h>

#include "core/base/worker_call.h"

namespace pyx {

// The outcome of one file.
struct FileRead {
  enum class Status {
    ok,        // `bytes` holds the whole file
    failed,    // the server refused or failed a request for this file
    tooLarge,  // the file is larger than the limit, by its size or by what it sent
  };

  std::size_t index = 0;  // position of the file in the request
  Status status = Status::ok;
  std::string bytes;
  std::string error;  // for failed and tooLarge: what went wrong, naming the path

  bool ok() const { return status == Status::ok; }
};

// What the reads learn about one session's server, kept by the session
// from call to call.
struct SftpReadState {
  // The server answered requests out of order: from then on one request
  // is in flight at a time, so no answer can be taken by another's wait.
  bool oneAtATime = false;
  // Stand-in requests whose answers stay queued in libssh for the rest of
  // the session (see the .cpp); a handful at most per session.
  std::size_t strandedAnswers = 0;
};

// Asked after a libssh call failed: throws when the whole session is gone
// (the caller drops it), otherwise returns libssh's text for this failure.
using SftpFailureCheck = std::function<std::string(const std::string& doing)>;

// Reads every file of `paths` whole. Each file is opened and its size
// checked against `maxFileBytes`; then the chunk reads of all files go out
// together and are taken in order; a file that grows while it is read is
// still cut off at the limit; then the files are closed. The answers of a
// file that failed are still collected, so nothing stays queued. Returns one
// entry per path, in the order the files finished reading. Marks `progress`
// at every answer. Throws only what `check` throws.
std::vector<FileRead> readWholeFiles(sftp_session sftp, const std::vector<std::string>& paths,
                                     std::size_t maxFileBytes, SftpReadState& state, JobProgress& progress,
                                     const SftpFailureCheck& check);

}  // namespace pyx

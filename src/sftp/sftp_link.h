// The byte stream an SFTP server is reached over, as the SFTP request layer
// sees it: the SSH session's channel in the bridge, an in-memory server in
// tests. The SFTP transport owns one per connection through a shared pointer.
//
// Thread rule: write(), readSome() and available() run on a worker thread,
// one call at a time; interrupt() may come from any thread while one runs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pyx {

class SftpLink {
 public:
  virtual ~SftpLink() = default;

  // "host:port", for messages.
  virtual const std::string& server() const = 0;

  // Sends all of `bytes`, waiting for the far side's window when needed.
  // Throws SshError (session lost) when the connection fails.
  virtual void write(std::string_view bytes) = 0;

  // Waits until bytes arrive, then copies up to `size` of them to `buffer`;
  // the count copied, at least 1. Throws SshError (session lost) when the
  // connection fails or the server closes the stream.
  virtual std::size_t readSome(char* buffer, std::size_t size) = 0;

  // Bytes that readSome() could return now without waiting.
  virtual std::size_t available() = 0;

  // Any thread: makes a call that waits on the server fail at once, and
  // every later call too.
  virtual void interrupt() noexcept = 0;

  // Ends the stream and the connection politely; errors are ignored.
  virtual void close() noexcept = 0;
};

}  // namespace pyx

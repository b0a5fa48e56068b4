// The SFTP request layer over one link: numbered requests queued and written
// together, so that many are in flight at once, and replies taken in the
// order they arrive, each matched to its request. The listing and the file
// fetch build their exchanges on it; the SFTP transport keeps one per
// connection.
//
// Thread rule: like the link, used by one worker job at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

#include "core/base/worker_call.h"
#include "sftp/sftp_link.h"
#include "sftp/sftp_wire.h"

namespace pyx {

class SftpClient {
 public:
  // Uses `link` for as long as the client lives.
  explicit SftpClient(SftpLink& link) : link_(link) {}

  // The protocol handshake: our version out, the server's back. Throws
  // SshError (session lost) when the server does not speak version 3.
  void start(JobProgress& progress);

  // Queues the request `build(id)` makes, numbered with a fresh id, which
  // it returns. Nothing goes out before flush() or a wait for a reply.
  template <class Build>
  std::uint32_t send(Build&& build) {
    const std::uint32_t id = nextId_++;
    outbox_ += build(id);
    inFlight_.insert(id);
    return id;
  }

  // The reply to `id` is not waited for: it is dropped when it comes.
  void forget(std::uint32_t id);

  // Writes everything queued.
  void flush();

  // The next reply to a request that was not forgotten, in arrival order.
  // Writes what is queued first. Throws SshError (session lost) when the
  // stream breaks, a reply answers no request, or no reply is due at all.
  sftp::Reply receive(JobProgress& progress);

  // True when a reply can be read without waiting for the network.
  bool replyReady();

  // Requests sent and not answered yet, forgotten ones left out.
  std::size_t awaited() const { return inFlight_.size() - forgotten_.size(); }

  const std::string& server() const { return link_.server(); }

 private:
  [[noreturn]] void broken(const std::string& what) const;
  // A whole packet body from what arrived, without waiting; none when the
  // next packet is not complete yet.
  std::optional<std::string> bufferedPacket();
  // Reads what the link has into the framer, waiting for at least a byte
  // when `wait` is set.
  void pull(bool wait, JobProgress* progress);

  SftpLink& link_;
  std::uint32_t nextId_ = 1;
  std::string outbox_;
  sftp::PacketFramer framer_;
  std::unordered_set<std::uint32_t> inFlight_;
  std::unordered_set<std::uint32_t> forgotten_;  // a subset of inFlight_
};

}  // namespace pyx

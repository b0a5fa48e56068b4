// A folder's listing with its reads in flight together.
#include "sftp/sftp_listing.h"

#include <algorithm>
#include <map>
#include <vector>

#include "sftp/ssh_error.h"

namespace pyx {
namespace {

using sftp::PacketType;
using sftp::Reply;
using sftp::StatusCode;

// Requests whose answers this listing no longer waits for.
void forgetAll(SftpClient& client, const std::vector<std::uint32_t>& ids) {
  for (const std::uint32_t id : ids) client.forget(id);
}

}  // namespace

FolderListing listFolder(SftpClient& client, const std::string& path, std::size_t readsAtOnce,
                         JobProgress& progress, const std::function<void(std::string_view name)>& visit) {
  FolderListing listing;
  // The stat and the open go out before either answer is awaited, so both cost one round trip, and
  // their answers may come back in either order.
  const std::uint32_t statId = client.send([&](std::uint32_t id) { return sftp::statPacket(id, path); });
  const std::uint32_t openId = client.send([&](std::uint32_t id) { return sftp::opendirPacket(id, path); });
  std::optional<Reply> opened;
  bool statDone = false;
  // Waits until both answers are in. Any other id means the stream is out of step, so the thrown
  // error marks the session lost (true).
  while (!opened || !statDone) {
    Reply reply = client.receive(progress);
    if (reply.id == statId) {
      statDone = true;
      if (reply.type == PacketType::attrs) listing.modified = reply.attributes.mtime;
    } else if (reply.id == openId) {
      opened = std::move(reply);
    } else {
      throw SshError("SFTP stream from " + client.server() + ": a reply out of place while listing", true);
    }
  }
  // A failed stat only leaves `modified` empty, but a failed open ends the listing with the
  // session still usable (false).
  if (opened->type != PacketType::handle)
    throw SshError("cannot list " + path + ": " + sftp::statusText(*opened), false);
  const std::string handle = opened->handle;

  std::vector<std::uint32_t> due;  // reads sent and not answered
  try {
    bool atEnd = false;
    // A `readsAtOnce` of 0 still sends one read per round. Starting at 4, the rounds send 4, then
    // 8, then 16 reads.
    std::size_t batch = std::max<std::size_t>(readsAtOnce, 1);
    while (!atEnd) {
      std::map<std::uint32_t, Reply> answers;
      for (std::size_t i = 0; i < batch; ++i) {
        due.push_back(client.send([&](std::uint32_t id) { return sftp::readdirPacket(id, handle); }));
      }
      while (!due.empty()) {
        Reply reply = client.receive(progress);
        // `due` holds only this round's read ids, so a reply to anything else is treated as a
        // broken stream.
        const auto it = std::ranges::find(due, reply.id);
        if (it == due.end()) {
          throw SshError("SFTP stream from " + client.server() + ": a reply out of place while listing",
                         true);
        }
        due.erase(it);
        answers.emplace(reply.id, std::move(reply));
      }
      // Reads of one handle are served in the order they were sent: by id,
      // each answer goes on where the one before stopped.
      for (auto& [id, reply] : answers) {
        // After an eof, later answers in this round are skipped. With ids 5, 6 and 7 where 6 is
        // eof, only 5's names are visited.
        if (atEnd) break;
        if (reply.type == PacketType::status && reply.code == StatusCode::eof) {
          atEnd = true;
          continue;
        }
        if (reply.type != PacketType::name)
          throw SshError("cannot list " + path + ": " + sftp::statusText(reply), false);
        ++listing.replies;
        for (const std::string& name : reply.names) visit(name);
      }
      // Doubling keeps the number of rounds logarithmic in the folder's length.
      batch *= 2;
    }
  } catch (...) {
    // Any failure, including one thrown by `visit`, forgets the unanswered reads and sends the
    // close before rethrowing.
    forgetAll(client, due);
    client.forget(client.send([&](std::uint32_t id) { return sftp::closePacket(id, handle); }));
    throw;
  }
  client.forget(client.send([&](std::uint32_t id) { return sftp::closePacket(id, handle); }));
  return listing;
}

}  // namespace pyx

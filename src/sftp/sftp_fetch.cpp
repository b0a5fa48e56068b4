// Whole-file reads of many files with every stage's requests in flight
// together.
//
// A file goes: waiting -> opening (open and size requests out) -> queued
// (both answered, waiting for room in the byte budget) -> reading (its
// reads out, as many as its size needs, plus one at the size to see the end
// or notice growth) -> done (close sent, never waited for). Servers answer
// the requests of one handle in the order they were sent, so the read at
// the end comes back last.
#include "sftp/sftp_fetch.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "sftp/ssh_error.h"

namespace pyx {
namespace {

using sftp::PacketType;
using sftp::Reply;
using sftp::StatusCode;

// Every SFTP server must serve reads of this size; larger ones may come
// back short.
constexpr std::uint32_t kChunkBytes = 32768;
// Reads in flight per file, and for the whole fetch: enough to cover an
// update archive of a few hundred kilobytes in one go, and several of them.
constexpr std::size_t kReadsPerFile = 64;
constexpr std::size_t kReadsAtOnce = 256;

}  // namespace

SftpFetch::SftpFetch(std::vector<std::string> paths, FetchLimits limits) : limits_(limits) {
  files_.resize(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    files_[i].path = std::move(paths[i]);
    files_[i].chunk = kChunkBytes;
  }
  limits_.filesAtOnce = std::max<std::size_t>(limits_.filesAtOnce, 1);
}

std::vector<FileFetched> SftpFetch::next(SftpClient& client, JobProgress& progress) {
  startFiles(client);
  if (folder_) {
    const std::uint32_t id = client.send([&](std::uint32_t n) { return sftp::statPacket(n, *folder_); });
    pending_[id] = Pending{0, Pending::Kind::folder};
    folder_.reset();
    folderDue_ = true;
  }
  for (;;) {
    const bool allDone = active_ == 0 && (stopStarting_ || nextToStart_ == files_.size()) && !folderDue_;
    if (allDone) break;
    // Hand back what is finished as soon as going on would mean waiting.
    if (!finished_.empty() && !client.replyReady()) break;
    take(client, client.receive(progress));
    startFiles(client);
  }
  // What the answers called for goes out before the caller takes its time
  // over the files.
  client.flush();
  return std::exchange(finished_, {});
}

void SftpFetch::abandon(SftpClient& client) {
  for (const auto& [id, pending] : pending_) client.forget(id);
  pending_.clear();
  for (File& f : files_) {
    if (f.state == File::State::done || !f.handle) continue;
    client.forget(client.send([&](std::uint32_t id) { return sftp::closePacket(id, *f.handle); }));
    f.handle.reset();
    f.state = File::State::done;
  }
  active_ = 0;
  stopStarting_ = true;
  folder_.reset();
  folderDue_ = false;
}

void SftpFetch::startFiles(SftpClient& client) {
  while (!stopStarting_ && nextToStart_ < files_.size() && active_ < limits_.filesAtOnce) {
    const std::size_t index = nextToStart_++;
    File& f = files_[index];
    f.state = File::State::opening;
    ++active_;
    const std::uint32_t openId = client.send([&](std::uint32_t id) { return sftp::openPacket(id, f.path); });
    pending_[openId] = Pending{index, Pending::Kind::open};
    const std::uint32_t statId = client.send([&](std::uint32_t id) { return sftp::statPacket(id, f.path); });
    pending_[statId] = Pending{index, Pending::Kind::stat};
  }
}

void SftpFetch::take(SftpClient& client, Reply reply) {
  const auto found = pending_.find(reply.id);
  if (found == pending_.end()) {
    throw SshError("SFTP stream from " + client.server() + ": a reply out of place while reading files",
                   true);
  }
  const Pending pending = found->second;
  pending_.erase(found);
  if (pending.kind == Pending::Kind::folder) {
    folderDue_ = false;
    if (reply.type == PacketType::attrs) folderModified_ = reply.attributes.mtime;
    return;
  }
  File& f = files_[pending.file];
  switch (pending.kind) {
    case Pending::Kind::open:
      takeOpen(client, pending.file, reply);
      break;
    case Pending::Kind::stat:
      f.statAnswered = true;
      // Without a size the reads go on until the server says end of file.
      if (reply.type == PacketType::attrs) f.size = reply.attributes.size;
      if (f.state == File::State::opening && f.handle) readyToRead(client, pending.file);
      break;
    case Pending::Kind::read:
      takeRead(client, pending.file, pending, reply);
      break;
    case Pending::Kind::folder:
      break;
  }
}

void SftpFetch::takeOpen(SftpClient& client, std::size_t index, const Reply& reply) {
  File& f = files_[index];
  if (reply.type != PacketType::handle) {
    const bool absent = reply.type == PacketType::status && reply.code == StatusCode::noSuchFile;
    finish(client, index, absent ? FileFetched::Status::absent : FileFetched::Status::failed,
           "cannot open " + f.path + ": " + sftp::statusText(reply));
    return;
  }
  f.handle = reply.handle;
  if (f.statAnswered) readyToRead(client, index);
}

void SftpFetch::readyToRead(SftpClient& client, std::size_t index) {
  File& f = files_[index];
  if (f.size && *f.size > limits_.maxFileBytes) {
    finish(client, index, FileFetched::Status::tooLarge,
           f.path + ": archive file larger than " + std::to_string(limits_.maxFileBytes) + " bytes");
    return;
  }
  f.state = File::State::queued;
  startReading(client);
}

void SftpFetch::startReading(SftpClient& client) {
  // In request order, so the earliest files are never held back by later
  // ones.
  for (std::size_t i = 0; i < files_.size(); ++i) {
    File& f = files_[i];
    if (f.state == File::State::reading) {
      issueReads(client, i);
      continue;
    }
    if (f.state != File::State::queued) continue;
    const std::size_t need = f.size ? static_cast<std::size_t>(*f.size) : kChunkBytes * kReadsPerFile;
    if (reserved_ > 0 && need > limits_.bytesAtOnce - std::min(reserved_, limits_.bytesAtOnce)) continue;
    f.reserved = need;
    reserved_ += need;
    f.state = File::State::reading;
    if (f.size) f.data.reserve(static_cast<std::size_t>(*f.size));
    issueReads(client, i);
  }
}

void SftpFetch::issueReads(SftpClient& client, std::size_t index) {
  File& f = files_[index];
  if (f.stalled) {
    if (f.inFlight > 0) return;
    f.stalled = false;
    f.nextOffset = f.data.size();
    f.endAsked = false;
  }
  const auto send = [&](std::uint64_t offset) {
    const std::uint32_t id =
        client.send([&](std::uint32_t n) { return sftp::readPacket(n, *f.handle, offset, f.chunk); });
    pending_[id] = Pending{index, Pending::Kind::read, offset, f.chunk};
    ++f.inFlight;
    ++readsInFlight_;
  };
  const auto room = [&] { return !f.atEnd && f.inFlight < kReadsPerFile && readsInFlight_ < kReadsAtOnce; };
  const std::uint64_t end = f.size && !f.grew ? *f.size : std::numeric_limits<std::uint64_t>::max();
  while (room() && f.nextOffset < end) {
    send(f.nextOffset);
    f.nextOffset += f.chunk;
  }
  // One read exactly at the reported size sees the end of the file in the
  // same round trip, or that the file grew.
  if (room() && f.size && !f.grew && !f.endAsked && f.nextOffset >= end) {
    send(end);
    f.endAsked = true;
  }
}

void SftpFetch::takeRead(SftpClient& client, std::size_t index, const Pending& read, const Reply& reply) {
  File& f = files_[index];
  --f.inFlight;
  --readsInFlight_;
  if (reply.type == PacketType::status && reply.code == StatusCode::eof) {
    if (read.offset == f.data.size()) {
      f.atEnd = true;
    } else if (read.offset > f.data.size()) {
      f.stalled = true;  // a gap before it: asked for again
    }
  } else if (reply.type != PacketType::data) {
    finish(client, index, FileFetched::Status::failed,
           "cannot read " + f.path + ": " + sftp::statusText(reply));
    return;
  } else if (read.offset == f.data.size()) {
    // Answers after a gap are dropped; the gap is asked for again once
    // they are all in.
    const std::size_t got = reply.data.size();
    if (got == 0) {
      f.atEnd = true;
    } else if (got > limits_.maxFileBytes - f.data.size()) {
      finish(client, index, FileFetched::Status::tooLarge,
             f.path + ": archive file larger than " + std::to_string(limits_.maxFileBytes) + " bytes");
      return;
    } else {
      f.data += reply.data;
      if (f.size && !f.grew && f.data.size() > *f.size) {
        // Written to while read: read on until the server says it ends.
        f.grew = true;
        f.nextOffset = f.data.size();
      }
      const std::uint64_t end = f.size && !f.grew ? *f.size : std::numeric_limits<std::uint64_t>::max();
      if (got < read.length && f.data.size() < end) {
        // Short before the end: the server serves smaller reads than asked.
        f.chunk = static_cast<std::uint32_t>(got);
        f.stalled = true;
      }
    }
  }
  if (f.atEnd) {
    finish(client, index, FileFetched::Status::ok, {});
    return;
  }
  issueReads(client, index);
  startReading(client);
}

void SftpFetch::finish(SftpClient& client, std::size_t index, FileFetched::Status status, std::string error) {
  File& f = files_[index];
  // Answers still due for this file are of no use any more.
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.file != index || it->second.kind == Pending::Kind::folder) {
      ++it;
      continue;
    }
    if (it->second.kind == Pending::Kind::read) --readsInFlight_;
    client.forget(it->first);
    it = pending_.erase(it);
  }
  if (f.handle) {
    client.forget(client.send([&](std::uint32_t id) { return sftp::closePacket(id, *f.handle); }));
    f.handle.reset();
  }
  reserved_ -= f.reserved;
  f.reserved = 0;
  f.state = File::State::done;
  --active_;
  FileFetched& out = finished_.emplace_back();
  out.index = index;
  out.status = status;
  if (status == FileFetched::Status::ok) {
    out.bytes = std::move(f.data);
  } else {
    out.error = std::move(error);
  }
  f.data = std::string();
  // Room freed in the budget: a queued file may start.
  startReading(client);
}

}  // namespace pyx

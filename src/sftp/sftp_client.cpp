// SFTP requests and replies over a link: queueing, matching, the handshake.
#include "sftp/sftp_client.h"

#include <algorithm>
#include <array>
#include <utility>

#include "sftp/ssh_error.h"

namespace pyx {
namespace {

// Bytes taken off the link per read; replies are up to 32 KiB of data each.
constexpr std::size_t kReadBytes = 64 * 1024;

}  // namespace

// Throws SshError with its flag set to true, which the header calls session lost; being noreturn,
// callers need no code after a call.
void SftpClient::broken(const std::string& what) const {
  throw SshError("SFTP stream from " + link_.server() + ": " + what, true);
}

// Our init is written at once, then the loop blocks on the link until one whole packet is framed;
// any version from kProtocolVersion upward is accepted.
void SftpClient::start(JobProgress& progress) {
  outbox_ += sftp::initPacket();
  flush();
  std::optional<std::string> body;
  while (!(body = bufferedPacket())) pull(true, &progress);
  const auto reply = sftp::parseReply(*body);
  if (!reply || reply->type != sftp::PacketType::version) broken("no version in answer to the handshake");
  if (reply->version < sftp::kProtocolVersion) {
    broken("the server speaks SFTP version " + std::to_string(reply->version) + ", version 3 is needed");
  }
}

void SftpClient::forget(std::uint32_t id) {
  // Ids not in flight are ignored, so forgotten_ stays a subset of inFlight_ and awaited() cannot
  // wrap below zero.
  if (inFlight_.contains(id)) forgotten_.insert(id);
}

void SftpClient::flush() {
  if (outbox_.empty()) return;
  link_.write(outbox_);
  outbox_.clear();
}

std::optional<std::string> SftpClient::bufferedPacket() {
  auto packet = framer_.next();
  // A framing error means the byte stream is out of step, so the session is given up rather than
  // the packet skipped.
  if (!packet) broken(packet.error());
  return std::move(*packet);
}

void SftpClient::pull(bool wait, JobProgress* progress) {
  std::array<char, kReadBytes> buffer;
  // When waiting, the whole buffer is offered so the read waits for data; otherwise only what the
  // link already holds, capped at 64 KiB.
  const std::size_t ready = wait ? buffer.size() : std::min(link_.available(), buffer.size());
  if (ready == 0) return;
  const std::size_t n = link_.readSome(buffer.data(), ready);
  framer_.push(std::string_view(buffer.data(), n));
  if (progress != nullptr) progress->answered();
}

sftp::Reply SftpClient::receive(JobProgress& progress) {
  for (;;) {
    if (awaited() == 0) broken("waiting for a reply when no request is open");
    std::optional<std::string> body = bufferedPacket();
    if (!body) {
      // Queued requests go out before blocking, or the awaited reply might never be asked for.
      flush();
      pull(true, &progress);
      continue;
    }
    auto reply = sftp::parseReply(*body);
    if (!reply) broken(reply.error());
    // Erasing the id both checks it and closes the request; a version packet after the handshake
    // answers nothing.
    if (reply->type == sftp::PacketType::version || !inFlight_.erase(reply->id)) {
      broken("a reply to no request (id " + std::to_string(reply->id) + ")");
    }
    // A forgotten reply is swallowed and the loop reads on.
    if (forgotten_.erase(reply->id) > 0) continue;
    return std::move(*reply);
  }
}

bool SftpClient::replyReady() {
  // Pulls without waiting until a packet is whole; a pull that adds no bytes returns false, e.g.
  // 10 bytes of a 40-byte packet buffered with nothing more available.
  while (!framer_.complete()) {
    const std::size_t before = framer_.buffered();
    pull(false, nullptr);
    if (framer_.buffered() == before) return false;
  }
  return true;
}

}  // namespace pyx

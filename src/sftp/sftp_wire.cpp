// SFTP version 3 packets: writing requests, framing and reading replies.
#include "sftp/sftp_wire.h"

#include <utility>

namespace pyx::sftp {
namespace {

// Encodes SFTP version 3 requests and decodes replies as big-endian integers and length-prefixed
// strings. PacketWriter reserves four bytes for the length, appends fields in order, and finish()
// fills in the body length; each request function chains one writer. Incoming bytes pass through
// PacketFramer, which gives whole packet bodies, then parseReply, which reads a body with a
// PacketReader whose reads give nullopt instead of running past the end. readAttributes keeps only
// size and mtime and steps over the other ATTRS fields. Nothing is shared between calls.
void putU32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// The caller must supply at least four bytes; every use checks the length first. Example: bytes
// 0x00 0x00 0x01 0x02 give 258.
std::uint32_t getU32(std::string_view bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i)
    value = value << 8 | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  return value;
}

std::string pathRequest(PacketType type, std::uint32_t id, std::string_view path) {
  return PacketWriter(type).u32(id).bytes(path).finish();
}

// Same layout as pathRequest; the handle is the opaque string an earlier handle reply returned.
std::string handleRequest(PacketType type, std::uint32_t id, std::string_view handle) {
  return PacketWriter(type).u32(id).bytes(handle).finish();
}

}  // namespace

PacketWriter::PacketWriter(PacketType type) {
  packet_.assign(4, '\0');  // the length, filled in by finish()
  packet_.push_back(static_cast<char>(type));
}

PacketWriter& PacketWriter::u32(std::uint32_t value) {
  putU32(packet_, value);
  return *this;
}

PacketWriter& PacketWriter::u64(std::uint64_t value) {
  // High word first, so the eight bytes stay big-endian as SFTP requires.
  putU32(packet_, static_cast<std::uint32_t>(value >> 32));
  putU32(packet_, static_cast<std::uint32_t>(value));
  return *this;
}

PacketWriter& PacketWriter::bytes(std::string_view value) {
  // The four-byte length precedes the raw bytes, with no terminator.
  putU32(packet_, static_cast<std::uint32_t>(value.size()));
  packet_.append(value);
  return *this;
}

std::string PacketWriter::finish() {
  std::string length;
  // The length counts the type byte and fields but not its own four bytes: an init packet, a type
  // byte plus one u32, gets length 5.
  putU32(length, static_cast<std::uint32_t>(packet_.size() - 4));
  packet_.replace(0, 4, length);
  return std::move(packet_);
}

std::optional<std::uint8_t> PacketReader::u8() {
  if (rest_.empty()) return std::nullopt;
  const auto value = static_cast<std::uint8_t>(rest_.front());
  rest_.remove_prefix(1);
  return value;
}

std::optional<std::uint32_t> PacketReader::u32() {
  // Nothing is consumed when fewer than four bytes remain, so a failed read leaves the position
  // unchanged.
  if (rest_.size() < 4) return std::nullopt;
  const std::uint32_t value = getU32(rest_);
  rest_.remove_prefix(4);
  return value;
}

std::optional<std::uint64_t> PacketReader::u64() {
  const auto high = u32();
  if (!high) return std::nullopt;
  const auto low = u32();
  if (!low) return std::nullopt;
  return std::uint64_t{*high} << 32 | *low;
}

std::optional<std::string_view> PacketReader::bytes() {
  const auto length = u32();
  // A length beyond the bytes left gives nullopt; the returned view points into the caller's body
  // and lives only as long as that buffer.
  if (!length || *length > rest_.size()) return std::nullopt;
  const std::string_view value = rest_.substr(0, *length);
  rest_.remove_prefix(*length);
  return value;
}

std::optional<Attributes> readAttributes(PacketReader& reader) {
  const auto flags = reader.u32();
  if (!flags) return std::nullopt;
  Attributes attributes;
  // Fields appear in flag order, so each flagged field must be read, even one the bridge does not
  // use, to reach the next.
  if ((*flags & kAttrSize) != 0) {
    attributes.size = reader.u64();
    if (!attributes.size) return std::nullopt;
  }
  // uid and gid are two u32 values, read together as one u64 and discarded.
  if ((*flags & kAttrUidGid) != 0 && !reader.u64()) return std::nullopt;
  if ((*flags & kAttrPermissions) != 0 && !reader.u32()) return std::nullopt;
  if ((*flags & kAttrTimes) != 0) {
    if (!reader.u32()) return std::nullopt;  // access time
    // The second u32 of the times pair is the modification time.
    attributes.mtime = reader.u32();
    if (!attributes.mtime) return std::nullopt;
  }
  if ((*flags & kAttrExtended) != 0) {
    const auto count = reader.u32();
    if (!count) return std::nullopt;
    // Each pair takes at least 8 bytes, so a count the packet cannot hold
    // stops at the first missing string.
    for (std::uint32_t i = 0; i < *count; ++i) {
      if (!reader.bytes() || !reader.bytes()) return std::nullopt;
    }
  }
  return attributes;
}

// Init carries the protocol version where other requests carry a request id.
std::string initPacket() { return PacketWriter(PacketType::init).u32(kProtocolVersion).finish(); }

std::string openPacket(std::uint32_t id, std::string_view path) {
  // No attributes: the file is only read.
  return PacketWriter(PacketType::open).u32(id).bytes(path).u32(kOpenRead).u32(0).finish();
}

std::string statPacket(std::uint32_t id, std::string_view path) {
  return pathRequest(PacketType::stat, id, path);
}

std::string readPacket(std::uint32_t id, std::string_view handle, std::uint64_t offset,
                       std::uint32_t length) {
  return PacketWriter(PacketType::read).u32(id).bytes(handle).u64(offset).u32(length).finish();
}

std::string closePacket(std::uint32_t id, std::string_view handle) {
  return handleRequest(PacketType::close, id, handle);
}

std::string opendirPacket(std::uint32_t id, std::string_view path) {
  return pathRequest(PacketType::opendir, id, path);
}

std::string readdirPacket(std::uint32_t id, std::string_view handle) {
  return handleRequest(PacketType::readdir, id, handle);
}

std::string statusText(const Reply& reply) {
  // A reply of another type, taken as a failure, gets a generic text.
  if (reply.type != PacketType::status) return "unexpected reply";
  if (!reply.message.empty()) return reply.message;
  return "status " + std::to_string(static_cast<std::uint32_t>(reply.code));
}

std::expected<Reply, std::string> parseReply(std::string_view body) {
  PacketReader reader(body);
  const auto type = reader.u8();
  if (!type) return std::unexpected("empty packet");
  Reply reply;
  reply.type = static_cast<PacketType>(*type);
  // Shared by every short-field case, naming the type byte so the error says which reply was cut.
  const auto truncated = [&] { return std::unexpected("truncated reply of type " + std::to_string(*type)); };
  if (reply.type == PacketType::version) {
    const auto version = reader.u32();
    if (!version) return truncated();
    reply.version = *version;
    // Extensions follow; the bridge uses none of them.
    return reply;
  }
  // Every type but version carries the request id next, which matches the reply to its request.
  const auto id = reader.u32();
  if (!id) return truncated();
  reply.id = *id;
  switch (reply.type) {
    case PacketType::status: {
      const auto code = reader.u32();
      if (!code) return truncated();
      reply.code = static_cast<StatusCode>(*code);
      // Version 3 servers add a message and a language tag; some old ones
      // send the code alone.
      if (reader.left() > 0) {
        const auto message = reader.bytes();
        if (!message) return truncated();
        reply.message = *message;
        // The language tag is read only to check it is whole; its text is dropped.
        if (reader.left() > 0 && !reader.bytes()) return truncated();
      }
      break;
    }
    case PacketType::handle:
    case PacketType::data: {
      const auto value = reader.bytes();
      if (!value) return truncated();
      (reply.type == PacketType::handle ? reply.handle : reply.data) = *value;
      break;
    }
    case PacketType::name: {
      const auto count = reader.u32();
      if (!count) return truncated();
      // An entry takes at least 12 bytes: a count beyond what the packet
      // holds ends at the first entry that is not there.
      for (std::uint32_t i = 0; i < *count; ++i) {
        const auto name = reader.bytes();
        // The long name is skipped and the attributes only checked for length; only the short
        // names are kept.
        if (!name || !reader.bytes() || !readAttributes(reader)) return truncated();
        reply.names.emplace_back(*name);
      }
      break;
    }
    case PacketType::attrs: {
      const auto attributes = readAttributes(reader);
      if (!attributes) return truncated();
      reply.attributes = *attributes;
      break;
    }
    default:
      // Types the bridge never asks for are refused instead of skipped.
      return std::unexpected("unexpected reply of type " + std::to_string(*type));
  }
  // Bytes left after the expected fields mean the reply was misread, so it is refused.
  if (reader.left() != 0) return std::unexpected("reply of type " + std::to_string(*type) + " too long");
  return reply;
}

bool PacketFramer::complete() const {
  if (buffered() < 4) return false;
  const std::uint32_t length = getU32(std::string_view(buffer_).substr(start_, 4));
  // A zero or oversized length counts as complete so the caller calls next(), which reports the
  // error, instead of waiting for bytes that cannot help.
  return length == 0 || length > kMaxPacketBytes || buffered() - 4 >= length;
}

std::expected<std::optional<std::string>, std::string> PacketFramer::next() {
  // Fewer than four bytes means wait for more, not an error.
  if (buffered() < 4) return std::nullopt;
  const std::uint32_t length = getU32(std::string_view(buffer_).substr(start_, 4));
  if (length == 0 || length > kMaxPacketBytes) {
    return std::unexpected("packet of " + std::to_string(length) + " bytes");
  }
  // Example: a length of 100 with 60 body bytes held gives nullopt until 40 more arrive.
  if (buffered() - 4 < length) return std::nullopt;
  std::string body = buffer_.substr(start_ + 4, length);
  start_ += 4 + length;
  // Drop what was read once it outweighs what is left, so the buffer stays
  // about one packet long however long the stream runs.
  if (start_ > buffer_.size() / 2) {
    // Erasing moves the unread rest to the front, so start_ goes back to zero.
    buffer_.erase(0, start_);
    start_ = 0;
  }
  return body;
}

}  // namespace pyx::sftp

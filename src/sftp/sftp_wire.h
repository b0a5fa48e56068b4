// The SFTP protocol (version 3) as bytes: building the requests the feed
// transport sends, cutting the server's byte stream into packets and reading
// the replies. The request layer (sftp_client) and the tests' in-memory
// server use it. Pure values without shared state: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pyx::sftp {

// Packet types and status codes the bridge sends or understands.
enum class PacketType : std::uint8_t {
  init = 1,
  version = 2,
  open = 3,
  close = 4,
  read = 5,
  opendir = 11,
  readdir = 12,
  stat = 17,
  status = 101,
  handle = 102,
  data = 103,
  name = 104,
  attrs = 105,
};

enum class StatusCode : std::uint32_t {
  ok = 0,
  eof = 1,
  noSuchFile = 2,
  permissionDenied = 3,
  failure = 4,
  badMessage = 5,
};

inline constexpr std::uint32_t kProtocolVersion = 3;
inline constexpr std::uint32_t kOpenRead = 0x01;
inline constexpr std::uint32_t kAttrSize = 0x01;
inline constexpr std::uint32_t kAttrUidGid = 0x02;
inline constexpr std::uint32_t kAttrPermissions = 0x04;
inline constexpr std::uint32_t kAttrTimes = 0x08;
inline constexpr std::uint32_t kAttrExtended = 0x80000000;

// A reply longer than this is refused: servers send at most 256 KiB, and a
// listing reply of a hundred long names stays far below it.
inline constexpr std::size_t kMaxPacketBytes = std::size_t{1} << 20;

// Appends SFTP's big-endian integers and length-prefixed strings; finish()
// puts the length in front. One packet per writer.
class PacketWriter {
 public:
  explicit PacketWriter(PacketType type);
  PacketWriter& u32(std::uint32_t value);
  PacketWriter& u64(std::uint64_t value);
  PacketWriter& bytes(std::string_view value);  // as an SFTP string
  // The whole packet, its length first; the writer is spent.
  std::string finish();

 private:
  std::string packet_;
};

// Reads the same forms off a packet body; every read checks the bytes left
// and a short packet gives nullopt, never a read past the end.
class PacketReader {
 public:
  explicit PacketReader(std::string_view body) : rest_(body) {}
  std::optional<std::uint8_t> u8();
  std::optional<std::uint32_t> u32();
  std::optional<std::uint64_t> u64();
  std::optional<std::string_view> bytes();
  std::size_t left() const { return rest_.size(); }

 private:
  std::string_view rest_;
};

// File attributes as far as the bridge uses them.
struct Attributes {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> mtime;
};
// Reads an ATTRS block (skipping what the bridge does not use).
std::optional<Attributes> readAttributes(PacketReader& reader);

// The requests. `id` is the caller's request number.
std::string initPacket();
std::string openPacket(std::uint32_t id, std::string_view path);
std::string statPacket(std::uint32_t id, std::string_view path);
std::string readPacket(std::uint32_t id, std::string_view handle, std::uint64_t offset, std::uint32_t length);
std::string closePacket(std::uint32_t id, std::string_view handle);
std::string opendirPacket(std::uint32_t id, std::string_view path);
std::string readdirPacket(std::uint32_t id, std::string_view handle);

// One reply, read whole. Which fields hold something depends on the type:
// status (code, message), handle (handle), data (data), name (names),
// attrs (attributes), version (version).
struct Reply {
  PacketType type = PacketType::status;
  std::uint32_t id = 0;  // none for version
  StatusCode code = StatusCode::ok;
  std::string message;
  std::string handle;
  std::string data;
  std::vector<std::string> names;
  Attributes attributes;
  std::uint32_t version = 0;
};

// What a reply says went wrong, for messages: the server's text, else its
// status code.
std::string statusText(const Reply& reply);

// Reads a packet body (type byte onwards). Unknown types and packets that
// are short or carry bytes after their fields give an error naming what was
// wrong.
std::expected<Reply, std::string> parseReply(std::string_view body);

// Cuts a byte stream into packet bodies. push() what arrived; next() gives
// each complete body in order. A length over kMaxPacketBytes, or zero, is
// an error: the stream cannot be trusted past it.
class PacketFramer {
 public:
  void push(std::string_view bytes) { buffer_.append(bytes); }
  std::expected<std::optional<std::string>, std::string> next();
  // Whether next() has a packet, or an error, to give now.
  bool complete() const;
  // Bytes held and not given out yet.
  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;
};

}  // namespace pyx::sftp

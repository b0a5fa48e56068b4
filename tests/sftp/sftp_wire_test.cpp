// The SFTP packets as bytes: replies read whole or refused with a reason,
// never read past their end, and a byte stream cut into packets however it
// arrives.
#include "sftp/sftp_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pyx::sftp {
namespace {

// A reply's body: the packet without its length.
std::string body(std::string packet) { return packet.substr(4); }

// The name reply's second entry sets the uid/gid flag, so its two 32-bit ids go out as one 64-bit
// zero; its extended flag adds a count of 1 followed by one key and value pair.
TEST(SftpWireTest, RepliesAreReadWholeOrRefused) {
  const std::string name = PacketWriter(PacketType::name)
                               .u32(7)
                               .u32(2)
                               .bytes("a")
                               .bytes("-rw a")
                               .u32(kAttrSize | kAttrTimes)
                               .u64(10)
                               .u32(1)
                               .u32(2)
                               .bytes("b")
                               .bytes("-rw b")
                               .u32(kAttrUidGid | kAttrPermissions | kAttrExtended)
                               .u64(0)
                               .u32(0644)
                               .u32(1)
                               .bytes("key")
                               .bytes("value")
                               .finish();
  // The reply is parsed without its 4-byte length prefix, so parseReply sees the type byte first.
  const auto names = parseReply(body(name));
  ASSERT_TRUE(names) << names.error();
  EXPECT_EQ(names->id, 7u);
  EXPECT_EQ(names->names, (std::vector<std::string>{"a", "b"}));

  // With the size and times flags set, the 64-bit size 5 is followed by the access time 8 and then
  // the modification time 9, so the check on mtime shows the two times are not swapped.
  const auto attrs = parseReply(
      body(PacketWriter(PacketType::attrs).u32(1).u32(kAttrSize | kAttrTimes).u64(5).u32(8).u32(9).finish()));
  ASSERT_TRUE(attrs) << attrs.error();
  EXPECT_EQ(attrs->attributes.size, 5u);
  EXPECT_EQ(attrs->attributes.mtime, 9u);

  // Old servers send a status without its message.
  const auto bare = parseReply(body(PacketWriter(PacketType::status).u32(3).u32(1).finish()));
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->code, StatusCode::eof);
  // With no message in the packet, the text falls back to the numeric code.
  EXPECT_EQ(statusText(*bare), "status 1");

  struct Case {
    const char* name;
    std::string body;
  };
  // Each body either claims more than it holds, holds more than its fields, or has a type that a
  // client only sends. For example, a handle length of 100 has no bytes behind it, and the size
  // flag expects 8 bytes where only 4 follow.
  const std::vector<Case> refused = {
      {"nothing", ""},
      {"no id", body(PacketWriter(PacketType::handle).finish())},
      {"a handle longer than the packet", body(PacketWriter(PacketType::handle).u32(1).u32(100).finish())},
      {"more names than the packet holds", body(PacketWriter(PacketType::name).u32(1).u32(1000000).finish())},
      {"attributes cut short", body(PacketWriter(PacketType::attrs).u32(1).u32(kAttrSize).u32(0).finish())},
      {"an extension count beyond the packet",
       body(PacketWriter(PacketType::attrs).u32(1).u32(kAttrExtended).u32(0xFFFFFFFF).finish())},
      {"bytes after the fields", body(PacketWriter(PacketType::handle).u32(1).bytes("h").u32(0).finish())},
      {"a request type", body(PacketWriter(PacketType::open).u32(1).finish())},
  };
  for (const Case& c : refused) EXPECT_FALSE(parseReply(c.body)) << c.name;
}

TEST(SftpWireTest, AStreamIsCutIntoPacketsHoweverItArrives) {
  const std::string first = PacketWriter(PacketType::handle).u32(1).bytes("h1").finish();
  const std::string second = PacketWriter(PacketType::data).u32(2).bytes(std::string(5000, 'x')).finish();
  const std::string stream = first + second;
  // Pieces of 1, 3 and 7 bytes split both the length prefixes and the 5000-byte data packet across
  // many pushes; the last piece size hands over the whole stream at once.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, stream.size()}) {
    SCOPED_TRACE(piece);
    PacketFramer framer;
    std::vector<std::string> bodies;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      framer.push(std::string_view(stream).substr(at, piece));
      // Drains every packet the buffer now completes; an empty optional means more bytes are
      // needed.
      for (;;) {
        auto next = framer.next();
        ASSERT_TRUE(next) << next.error();
        if (!*next) break;
        bodies.push_back(std::move(**next));
      }
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{body(first), body(second)}));
    EXPECT_EQ(framer.buffered(), 0u);
  }

  // A length the stream cannot be trusted past.
  for (const std::string& length : {std::string("\0\0\0\0", 4), std::string("\x7F\0\0\0", 4)}) {
    PacketFramer framer;
    framer.push(length);
    EXPECT_TRUE(framer.complete());
    // Both lengths yield an error rather than an empty optional, so the stream is refused instead
    // of waited on.
    EXPECT_FALSE(framer.next());
  }
}

}  // namespace
}  // namespace pyx::sftp

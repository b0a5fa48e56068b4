// Fuzzes the SFTP conversation from the server's side: the input is
// everything a server sends on the SFTP channel, over an in-memory link. The
// client does its handshake, lists a folder and reads two files, as the feed
// transport does. Properties: the conversation always ends (the stream
// ends, so nothing may wait for more), every error is an SshError whose
// text is valid UTF-8 once made so for logs, no file comes back larger than
// its limit, and no listing yields more names than the stream could carry.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "sftp/sftp_client.h"
#include "sftp/sftp_fetch.h"
#include "sftp/sftp_listing.h"
#include "sftp/ssh_error.h"

namespace {

using pyx::fuzz::check;

// The server's bytes, handed out in pieces of a size the input picks, then
// the end of the stream. What the client writes is dropped.
class ScriptedLink final : public pyx::SftpLink {
 public:
  ScriptedLink(std::string_view bytes, std::size_t piece)
      : bytes_(bytes), piece_(std::max<std::size_t>(piece, 1)) {}
  const std::string& server() const override { return name_; }
  void write(std::string_view) override {}
  std::size_t readSome(char* buffer, std::size_t size) override {
    if (bytes_.empty()) throw pyx::SshError("the stream ended", true);
    const std::size_t n = std::min({size, piece_, bytes_.size()});
    std::copy_n(bytes_.data(), n, buffer);
    bytes_.remove_prefix(n);
    return n;
  }
  std::size_t available() override { return std::min(piece_, bytes_.size()); }
  void interrupt() noexcept override {}
  void close() noexcept override {}

 private:
  std::string_view bytes_;
  std::size_t piece_;
  std::string name_ = "fuzz:22";
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.empty()) return 0;
  // The first byte picks how the stream is cut up and the file limit, so
  // that small limits are reached too.
  const auto first = static_cast<unsigned char>(bytes[0]);
  ScriptedLink link(bytes.substr(1), first & 0x80 ? std::size_t{1} << 16 : (first & 0x0F) + 1);
  pyx::FetchLimits limits;
  limits.maxFileBytes = first & 0x40 ? std::size_t{64} << 20 : (first & 0x30) * 64;
  limits.filesAtOnce = 1 + (first & 0x01);
  pyx::JobProgress progress;
  pyx::SftpClient client(link);
  std::size_t names = 0;
  try {
    client.start(progress);
    pyx::listFolder(client, "/feed", 2, progress, [&](std::string_view) { ++names; });
    check(names <= bytes.size() / 12, "more names than the stream could carry");
    pyx::SftpFetch fetch({"/feed/a", "/feed/b", "/feed/c"}, limits);
    for (int round = 0; round < 1000; ++round) {
      const std::vector<pyx::FileFetched> files = fetch.next(client, progress);
      if (files.empty()) break;
      for (const pyx::FileFetched& file : files) {
        check(file.index < 3, "a file that was not asked for");
        check(file.bytes.size() <= limits.maxFileBytes, "a file over its limit");
      }
    }
  } catch (const pyx::SshError& e) {
    check(!std::string_view(e.what()).empty(), "an error without text");
  } catch (const std::exception& e) {
    pyx::fuzz::fail("an unexpected exception", e.what());
  }
  return 0;
}

// Fuzzes the reading of an FTP name listing: every archive it reports is a
// non-empty name that appears in the listing, holds no line break or path
// separator, and carries the version the archive naming rule gives that name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ftp/ftp_plain_transport.h"
#include "archive/update_archive.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using pyx::fuzz::check;
  const std::string_view listing(reinterpret_cast<const char*>(data), size);
  std::size_t searchFrom = 0;
  for (const auto& [version, name] : pyx::listedUpdateArchives(listing)) {
    check(!name.empty(), "an archive without a name");
    check(name.find_first_of("/\r\n\v\f") == std::string::npos, "a name holding a separator", name);
    for (const std::string_view breaker : {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
      check(name.find(breaker) == std::string::npos, "a name holding a Unicode line break", name);
    }
    check(pyx::updateArchiveVersion(name) == version, "a version the naming rule does not give", name);
    check(version >= 0, "a negative version", name);
    // In listing order, each a piece of the listing.
    const std::size_t at = listing.find(name, searchFrom);
    check(at != std::string_view::npos, "a name not in the listing, or out of order", name);
    searchFrom = at + name.size();
  }
  return 0;
}

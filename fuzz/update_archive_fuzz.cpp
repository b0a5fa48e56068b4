// Fuzzes the update-archive reader (ZIP from memory): a document it returns
// never exceeds the entry limit it was given, a refusal is one of its typed
// errors with a text, and the limit only turns answers into tooLarge: a
// smaller limit never yields other bytes than the default one. (A header that
// overstates the size may give tooLarge for a smaller document: by design.)
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "archive/update_archive.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using pyx::ArchiveError;
  using pyx::fuzz::check;
  if (size == 0) return 0;
  // The first byte picks a small limit (0 to 8 KiB), so that it is reached.
  const std::size_t limit = std::size_t{data[0]} * 32;
  const std::string_view zip(reinterpret_cast<const char*>(data) + 1, size - 1);

  const auto small = pyx::readUpdateArchive(zip, limit);
  const auto full = pyx::readUpdateArchive(zip);
  for (const auto* answer : {&small, &full}) {
    if (*answer) continue;
    const ArchiveError& error = answer->error();
    check(error.kind == ArchiveError::Kind::emptyArchive || error.kind == ArchiveError::Kind::zip ||
              error.kind == ArchiveError::Kind::tooLarge,
          "an error kind out of range");
    check(!error.description().empty(), "an error without a text");
  }
  if (small) {
    check(small->size() <= limit, "a document over the limit", std::to_string(small->size()));
    check(full && *full == *small, "the limit changed the document");
  }
  if (full) {
    check(full->size() <= pyx::kMaxUpdateEntryBytes, "a document over the default limit");
    check(small || small.error().kind == ArchiveError::Kind::tooLarge, "a smaller limit refused an archive otherwise");
  }
  return 0;
}

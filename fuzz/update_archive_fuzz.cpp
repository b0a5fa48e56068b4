// Fuzzes the update-archive reader (ZIP from memory): a document it returns
// never exceeds the entry limit or the room it was given, never packs
// tighter than the plausible ratio once past its floor, a refusal is one of
// its typed errors with a text, and the limits only turn answers into
// refusals: tighter limits never yield other bytes than the defaults. (A
// header that overstates the size may be refused for a smaller document: by
// design.)
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "archive/update_archive.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using pyx::ArchiveError;
  using pyx::fuzz::check;
  if (size < 2) return 0;
  // The first byte picks a small entry limit (0 to 8 KiB), the second the
  // room for the archive and its document (the archive's size up to 16 KiB
  // more), so that both are reached.
  const std::string_view zip(reinterpret_cast<const char*>(data) + 2, size - 2);
  const pyx::ArchiveLimits tight{.maxEntryBytes = std::size_t{data[0]} * 32,
                                 .roomBytes = zip.size() + std::size_t{data[1]} * 64};

  const auto small = pyx::readUpdateArchive(zip, tight);
  const auto full = pyx::readUpdateArchive(zip);
  for (const auto* answer : {&small, &full}) {
    if (*answer) continue;
    const ArchiveError& error = answer->error();
    check(error.kind == ArchiveError::Kind::emptyArchive || error.kind == ArchiveError::Kind::zip ||
              error.kind == ArchiveError::Kind::tooLarge || error.kind == ArchiveError::Kind::implausible ||
              error.kind == ArchiveError::Kind::overBudget,
          "an error kind out of range");
    check(!error.description().empty(), "an error without a text");
  }
  if (small) {
    check(small->size() <= tight.maxEntryBytes, "a document over the limit", std::to_string(small->size()));
    check(zip.size() + small->size() <= tight.roomBytes, "a document over the room",
          std::to_string(small->size()));
    check(full && *full == *small, "the limits changed the document");
  }
  if (full) {
    check(full->size() <= pyx::kMaxUpdateEntryBytes, "a document over the default limit");
    // Whatever the headers claim, what came out is held to the ratio.
    check(full->size() <= pyx::kRatioFloorBytes || full->size() <= zip.size() * pyx::kMaxPlausibleRatio,
          "a document packed tighter than the plausible ratio", std::to_string(full->size()));
    const bool refusedByLimits = small || small.error().kind == ArchiveError::Kind::tooLarge ||
                                 small.error().kind == ArchiveError::Kind::overBudget;
    check(refusedByLimits, "tighter limits refused an archive otherwise");
  }
  return 0;
}

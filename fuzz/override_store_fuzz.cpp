// Fuzzes the overrides store's reader through its file, as the bridge reads
// it: any preferences file gives a map without throwing, and a merge after it
// keeps every override that was read, applies the change, keeps the file's
// other entries and writes a file that reads back the same; a file it could
// not read is kept aside byte for byte, never overwritten.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "app/config/override_store.h"
#include "fuzz_check.h"

namespace {

std::filesystem::path scratchFile() {
  // On a memory file system where there is one: every input writes the file.
  const std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
  std::string dir = (base / "pyx-override-fuzz.XXXXXX").string();
  pyx::fuzz::check(::mkdtemp(dir.data()) != nullptr, "cannot make a scratch folder");
  static const std::string made = dir;
  std::atexit([] { std::filesystem::remove_all(made); });
  return std::filesystem::path(dir) / std::string(pyx::OverrideStore::kFileName);
}

boost::json::object otherEntries(std::string_view content) {
  boost::system::error_code ec;
  boost::json::value top = boost::json::parse(content, ec);
  if (ec || !top.is_object()) return {};
  boost::json::object object = std::move(top.as_object());
  object.erase(pyx::OverrideStore::kEntryKey);
  return object;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using pyx::fuzz::check;
  static const std::filesystem::path file = scratchFile();
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    check(out.good(), "cannot write the scratch file");
  }
  pyx::OverrideStore store(file, [](std::string_view) {});
  pyx::SettingsMap before;
  try {
    before = store.all();
  } catch (const std::exception& e) {
    pyx::fuzz::fail("reading the overrides threw", e.what());
  }

  const pyx::SettingsMap change{{"fuzz.key", "value"}};
  auto merged = store.merge(change);
  check(merged.has_value(), "a small merge failed", merged ? "" : merged.error());
  pyx::SettingsMap expected = before;
  expected.insert_or_assign("fuzz.key", "value");
  check(store.all() == expected, "the merge lost or changed an override");
  if (merged->keptAside) {
    std::ifstream kept(*merged->keptAside, std::ios::binary);
    const std::string keptBytes((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
    check(keptBytes == content, "the unreadable file was not kept as it was");
    std::filesystem::remove(*merged->keptAside);
  }

  std::ifstream in(file, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  check(otherEntries(written) == otherEntries(content), "the merge changed the file's other entries", written);
  return 0;
}

// Runtime overrides in the JSON preferences file, replaced atomically.
#include "app/config/override_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "app/config/json_member_span.h"
#include "app/small_file.h"
#include "core/base/log_priority.h"

namespace pyx {
namespace {

namespace json = boost::json;

struct Document {
  json::object top;  // the whole preferences file, other entries included
  std::string text;  // the file as read, when it held a JSON object
  SettingsMap overrides;
  std::vector<std::string> notStrings;  // keys whose value is not a string
  // What kept the file from being read as a whole, when it exists but was
  // not; `damaged` when its content is at fault rather than the reading.
  std::optional<std::string> unreadable;
  bool damaged = false;
};

// The file with the overrides member set to `entry`. Only that member's text
// changes when the file can be edited in place; other programs' entries keep
// their bytes, numbers the parser would round included.
std::string withEntry(Document& doc, const std::string& entry) {
  const std::optional<JsonObjectLayout> layout =
      doc.text.empty() ? std::nullopt : jsonObjectLayout(doc.text, OverrideStore::kEntryKey);
  if (!layout || layout->duplicated) {
    doc.top[OverrideStore::kEntryKey] = json::parse(entry);
    return json::serialize(doc.top) + '\n';
  }
  std::string text = std::move(doc.text);
  if (layout->member) {
    text.replace(layout->member->begin, layout->member->end - layout->member->begin, entry);
  } else {
    std::string member = json::serialize(json::value(OverrideStore::kEntryKey)) + ":" + entry;
    if (!layout->empty) member.insert(0, ",");
    text.insert(layout->closingBrace, member);
  }
  return text;
}

Document readDocument(const std::filesystem::path& path, const LogSink& log) {
  const std::string name = path.string();
  Document doc;
  auto file = readSmallFile(path, OverrideStore::kMaxFileBytes);
  if (!file) {
    const SmallFileError::Kind kind = file.error().kind;
    if (kind != SmallFileError::Kind::missing) {
      log(logWarning("PYXAPP config: preferences file " + name + " ignored: " + file.error().text));
    }
    if (kind == SmallFileError::Kind::tooLarge || kind == SmallFileError::Kind::unreadable) {
      doc.unreadable = file.error().text;
      doc.damaged = kind == SmallFileError::Kind::tooLarge;
    }
    return doc;
  }
  std::error_code ec;
  json::value top = json::parse(file->content, ec);
  if (ec) {
    log(logWarning("PYXAPP config: preferences file " + name + " ignored: " + ec.message()));
    doc.unreadable = ec.message();
    doc.damaged = true;
    return doc;
  }
  if (!top.is_object()) {
    log(logWarning("PYXAPP config: preferences file " + name + " ignored: not a JSON object"));
    doc.unreadable = "not a JSON object";
    doc.damaged = true;
    return doc;
  }
  doc.top = std::move(top.as_object());
  doc.text = std::move(file->content);
  const auto entry = doc.top.find(OverrideStore::kEntryKey);
  if (entry == doc.top.end()) return doc;
  if (!entry->value().is_object()) {
    log(logWarning("PYXAPP config: preferences file " + name + ": \"" + std::string(OverrideStore::kEntryKey) +
        "\" ignored: not a JSON object"));
    return doc;
  }
  for (const auto& [key, value] : entry->value().as_object()) {
    if (value.is_string()) {
      doc.overrides.insert_or_assign(std::string(key), std::string(value.as_string()));
    } else {
      doc.notStrings.emplace_back(key);
    }
  }
  return doc;
}

// all() and merge() skip what is not a string; only a start refuses it.
void logNotStrings(const Document& doc, const std::filesystem::path& file, const LogSink& log) {
  for (const std::string& key : doc.notStrings) {
    log(logWarning("PYXAPP config: override \"" + key + "\" in " + file.string() + " ignored: its value is not a string"));
  }
}

// "preferences.json.unreadable-20250101T120000Z" beside `file`, with "-2",
// "-3"... when that name is taken, so no earlier kept file is replaced.
std::filesystem::path keptAsideName(const std::filesystem::path& file) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = file.string() + ".unreadable-" + stamp;
  std::filesystem::path candidate = base;
  std::error_code ec;
  for (int n = 2; std::filesystem::exists(candidate, ec); ++n) candidate = base + "-" + std::to_string(n);
  return candidate;
}

}  // namespace

std::string OverrideStore::MergeResult::note() const {
  if (!keptAside) return {};
  return "stored in a fresh preferences file; the unreadable one was kept as " + keptAside->string();
}

OverrideStore::OverrideStore(std::filesystem::path file, LogSink log) : file_(std::move(file)), log_(std::move(log)) {}

OverrideStore OverrideStore::inStateDir(const std::filesystem::path& stateDir, LogSink log) {
  return OverrideStore(stateDir / kFileName, std::move(log));
}

SettingsMap OverrideStore::all() const {
  const std::lock_guard lock(mutex_);
  return readLocked();
}

std::optional<std::string> OverrideStore::value(std::string_view key) const {
  SettingsMap map = all();
  const auto it = map.find(key);
  if (it == map.end() || it->second.empty()) return std::nullopt;
  return std::move(it->second);
}

OverrideStore::Stored OverrideStore::stored() const {
  const std::lock_guard lock(mutex_);
  Document doc = readDocument(file_, log_);
  return Stored{std::move(doc.overrides), std::move(doc.notStrings)};
}

SettingsMap OverrideStore::readLocked() const {
  Document doc = readDocument(file_, log_);
  logNotStrings(doc, file_, log_);
  return std::move(doc.overrides);
}



std::expected<OverrideStore::MergeResult, std::string> OverrideStore::merge(const SettingsMap& changes) {
  const std::lock_guard lock(mutex_);
  Document doc = readDocument(file_, log_);
  logNotStrings(doc, file_, log_);
  MergeResult result;
  if (doc.unreadable) {
    // Writing now would replace what could not be read: the stored settings
    // and every other program's entries. A file that could not be read at
    // all may be fine: nothing is stored. A damaged one is kept aside, byte
    // for byte, and the settings start again in a fresh file, so remote
    // control keeps working on a device nobody can reach with a shell.
    if (!doc.damaged) {
      return std::unexpected("preferences file " + file_.string() + " cannot be read (" + *doc.unreadable +
                             "); nothing stored");
    }
    const std::filesystem::path aside = keptAsideName(file_);
    if (::rename(file_.c_str(), aside.c_str()) != 0) {
      return std::unexpected("preferences file " + file_.string() + " is unreadable (" + *doc.unreadable +
                             ") and cannot be kept aside as " + aside.string() + ": " + std::strerror(errno) +
                             "; nothing stored");
    }
    log_(logWarning("PYXAPP config: preferences file " + file_.string() + " could not be read (" + *doc.unreadable +
         "); kept as " + aside.string() + " with every entry it held, and a fresh file started"));
    result.keptAside = aside;
  }
  for (const auto& [key, value] : changes) {
    if (value.empty()) {
      doc.overrides.erase(key);
    } else {
      doc.overrides.insert_or_assign(key, value);
    }
  }
  json::object entry;
  for (const auto& [key, value] : doc.overrides) entry[key] = value;
  std::string content = withEntry(doc, json::serialize(entry));
  if (content.size() > kMaxFileBytes) {
    return std::unexpected("the preferences would exceed the limit of " + std::to_string(kMaxFileBytes) + " bytes");
  }
  auto replaced = replaceSmallFile(file_, content);
  if (!replaced) return std::unexpected(std::move(replaced.error()));
  return result;
}

}  // namespace pyx

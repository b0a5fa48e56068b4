// Secrets file reading: expat events driven through a small state machine
// that accepts exactly one top-level dict of key/value pairs.
#include "app/config/secrets_plist.h"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "core/base/log_priority.h"
#include "app/small_file.h"

namespace pyx {
namespace {

// Depths of the elements that matter: 1 <plist>, 2 the top-level value,
// 3 a key or a value inside the top-level dict.
constexpr int kRootDepth = 1;
constexpr int kTopDepth = 2;
constexpr int kEntryDepth = 3;

// Each start and end event moves depth_. expect_ alternates between wanting a key and wanting a
// value. collect_ chooses the buffer that text goes into. skipDepth_ holds the depth of a
// non-string value while it is being passed over.
class PlistReader {
 public:
  explicit PlistReader(XML_Parser parser) : parser_(parser) {}

  // expat hands back the pointer given to XML_SetUserData, so these static functions forward each
  // event to the reader that owns it.
  static void XMLCALL onStart(void* self, const XML_Char* name, const XML_Char**) {
    static_cast<PlistReader*>(self)->start(name);
  }
  static void XMLCALL onEnd(void* self, const XML_Char*) { static_cast<PlistReader*>(self)->end(); }
  static void XMLCALL onText(void* self, const XML_Char* text, int len) {
    static_cast<PlistReader*>(self)->text(std::string_view(text, static_cast<std::size_t>(len)));
  }

  // Called after the whole document parsed without an XML error.
  std::expected<SecretsPlist, std::string> finish() {
    if (!error_.empty()) return std::unexpected(error_);
    if (!sawDict_) return std::unexpected(std::string("top level is not a dict"));
    return std::move(result_);
  }

  const std::string& error() const { return error_; }

 private:
  enum class Expect { key, value };
  enum class Collect { none, key, string };

  // Only the first message is kept, so an event expat still delivers after the stop cannot replace
  // the real cause.
  void fail(std::string why) {
    if (error_.empty()) {
      error_ = "line " + std::to_string(XML_GetCurrentLineNumber(parser_)) + ": " + std::move(why);
    }
    XML_StopParser(parser_, XML_FALSE);
  }

  void start(std::string_view name) {
    ++depth_;
    // Depth is still counted inside a skipped value, so end() can recognise the skipped element's
    // own closing tag.
    if (skipDepth_ > 0) return;  // inside a value of another type
    if (collect_ != Collect::none) return fail("element inside <" + std::string(collectName()) + ">");
    if (depth_ == kRootDepth) {
      if (name != "plist") return fail("top-level element is not <plist>");
    } else if (depth_ == kTopDepth) {
      if (topSeen_) return fail("more than one top-level value");
      topSeen_ = true;
      if (name != "dict") return fail("top level is not a dict");
      sawDict_ = true;
    } else if (depth_ == kEntryDepth) {
      if (expect_ == Expect::key) {
        if (name != "key") return fail("<" + std::string(name) + "> where a <key> belongs");
        collect_ = Collect::key;
        key_.clear();
      } else if (name == "key") {
        return fail("<key> without a value");
      } else if (name == "string") {
        collect_ = Collect::string;
        value_.clear();
      } else {
        // A value such as <integer> or a nested <dict> is skipped with everything inside it. Its
        // key goes to skippedKeys instead of entries, and readSecretsFile turns each such key into
        // a problem.
        skipDepth_ = depth_;
      }
    }
  }

  void end() {
    if (skipDepth_ > 0) {
      if (depth_ == skipDepth_) {
        skipDepth_ = 0;
        result_.skippedKeys.push_back(key_);
        expect_ = Expect::key;
      }
    } else if (depth_ == kEntryDepth) {
      if (collect_ == Collect::key) {
        expect_ = Expect::value;
      } else {
        // A repeated key keeps the value of its last occurrence.
        result_.entries.insert_or_assign(key_, std::move(value_));
        expect_ = Expect::key;
      }
      collect_ = Collect::none;
    } else if (depth_ == kTopDepth && expect_ == Expect::value) {
      // A closing </dict> that arrives while a value is still expected means the last key had
      // none.
      return fail("<key> without a value");
    }
    // The decrement comes after the checks, so they see the depth of the element that is closing.
    --depth_;
  }

  void text(std::string_view chunk) {
    if (skipDepth_ > 0) return;
    if (collect_ == Collect::key) {
      key_ += chunk;
    } else if (collect_ == Collect::string) {
      value_ += chunk;
    } else if (!std::ranges::all_of(chunk, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; })) {
      fail("text outside <key> or <string>");
    }
  }

  std::string_view collectName() const { return collect_ == Collect::key ? "key" : "string"; }

  XML_Parser parser_;
  SecretsPlist result_;
  std::string error_;
  int depth_ = 0;
  int skipDepth_ = 0;
  bool topSeen_ = false;
  bool sawDict_ = false;
  Expect expect_ = Expect::key;
  Collect collect_ = Collect::none;
  std::string key_;
  std::string value_;
};

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

}  // namespace

std::expected<SecretsPlist, std::string> parseSecretsPlist(std::string_view xml) {
  // The deleter frees the parser on every return path, including the early error returns.
  const std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate(nullptr));
  if (!parser) return std::unexpected(std::string("out of memory"));
  PlistReader reader(parser.get());
  XML_SetUserData(parser.get(), &reader);
  XML_SetElementHandler(parser.get(), &PlistReader::onStart, &PlistReader::onEnd);
  XML_SetCharacterDataHandler(parser.get(), &PlistReader::onText);

  // expat takes int lengths; feed large input in pieces.
  constexpr std::size_t kChunk = 1 << 20;
  // The do-while guarantees at least one call, so empty input still reaches the final call where
  // expat reports its error. A 2.5 MiB input goes in as pieces of 1 MiB, 1 MiB and 0.5 MiB, and
  // only the third is marked last.
  do {
    const std::size_t n = std::min(xml.size(), kChunk);
    const bool last = n == xml.size();
    if (XML_Parse(parser.get(), xml.data(), static_cast<int>(n), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
      // When the reader stopped the parser, XML_Parse also fails. The reader's own message is more
      // precise than expat's code, so it takes precedence.
      if (!reader.error().empty()) return std::unexpected(reader.error());
      return std::unexpected("line " + std::to_string(XML_GetCurrentLineNumber(parser.get())) + ": " +
                             XML_ErrorString(XML_GetErrorCode(parser.get())));
    }
    xml.remove_prefix(n);
  } while (!xml.empty());
  // Reaching here means the XML was well formed, but the document may still lack a top-level dict.
  return reader.finish();
}

SecretsFile readSecretsFile(const std::filesystem::path& path, const LogSink& log) {
  const std::string name = path.string();
  SecretsFile result;
  auto file = readSmallFile(path, kMaxSecretsFileBytes);
  if (!file) {
    result.problems.push_back(file.error().kind == SmallFileError::Kind::missing
                                  ? "the secrets file " + name +
                                        " does not exist (start from contrib/Secrets.plist.example, or name its "
                                        "folder with --config-dir)"
                                  : "the secrets file " + name + " cannot be read: " + file.error().text);
    return result;
  }
  // 044 is octal for the read bits of group and others. Such a file still loads; it only earns a
  // warning.
  if ((file->mode & 044) != 0) {
    log(logWarning("PYXAPP config: secrets file " + name + " is readable by group or others; restrict it with chmod 600"));
  }
  auto plist = parseSecretsPlist(file->content);
  if (!plist) {
    // A malformed document is one problem for the whole file, and no entry is returned.
    result.problems.push_back("the secrets file " + name + " is not a property list of strings: " + plist.error());
    return result;
  }
  // Every non-string value becomes its own problem naming its key. The string entries are still
  // returned beside the problems.
  for (const std::string& key : plist->skippedKeys) {
    result.problems.push_back(key + " in " + name + " is not a <string>");
  }
  result.entries = std::move(plist->entries);
  return result;
}

}  // namespace pyx

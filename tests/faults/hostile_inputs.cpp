// Bad archives built with libzip (the bomb and the oversized archive from a
// generated source, so the harness never holds their inflated content), and
// bad envelopes written by hand.
#include "faults/hostile_inputs.h"

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "support/zip_builder.h"

namespace pyx::faults {
namespace {

// An entry's content made on the fly: `head`, then `fill` repeated to
// `size` bytes in all, the last `tail.size()` of them being `tail`.
struct GeneratedContent {
  std::string head;
  char fill = '\0';
  std::string tail;
  std::uint64_t size = 0;
  // Read position within the generated content; reset on ZIP_SOURCE_OPEN, so each open reads from
  // the start.
  std::uint64_t offset = 0;
  // Holds the last failure of the callback, handed to libzip on ZIP_SOURCE_ERROR.
  zip_error_t error{};

  // The head wins inside its own length, the tail fills the last tail.size() bytes, and fill
  // covers the rest. With the oversized archive's 10-byte head and tail and size 100: i=5 gives
  // head[5], i=95 gives tail[5], i=50 gives 'x'. With an empty head and tail, as in the bomb,
  // every index gives fill.
  char at(std::uint64_t i) const {
    if (i < head.size()) return head[i];
    if (i >= size - tail.size()) return tail[i - (size - tail.size())];
    return fill;
  }
};

// libzip source callback: `state` is the GeneratedContent, and each command is answered from it
// without ever holding the whole content in memory.
zip_int64_t generate(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto& c = *static_cast<GeneratedContent*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      c.offset = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      // Clamped to what remains, so a read at the end returns 0, which ends libzip's reading.
      const std::uint64_t n = std::min<std::uint64_t>(length, c.size - c.offset);
      auto* out = static_cast<char*>(data);
      // When the whole chunk lies between head and tail, one memset fills it; only chunks touching
      // the head or tail go byte by byte. This keeps a bomb of gigabytes of zeros fast to
      // generate.
      const bool plain = c.offset >= c.head.size() && c.offset + n <= c.size - c.tail.size();
      if (plain) {
        std::memset(out, c.fill, n);
      } else {
        for (std::uint64_t i = 0; i < n; ++i) out[i] = c.at(c.offset + i);
      }
      c.offset += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
      return 0;
    // Reporting the size lets libzip know the entry's uncompressed length; a fixed mtime of 0
    // keeps the entry's time independent of the clock.
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = c.size;
      st->mtime = 0;
      st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&c.error, data, length);
    // No seek or write commands are offered, so libzip reads this source once, from start to end.
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      // Recorded so that a following ZIP_SOURCE_ERROR reports the unsupported command.
      zip_error_set(&c.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// The bytes of an archive holding one entry "update.xml" with `content`.
std::string generatedZip(GeneratedContent& content, zip_int32_t method) {
  zip_error_init(&content.error);
  zip_error_t error;
  zip_error_init(&error);
  // An empty, growable buffer source receives the archive. zip_source_keep adds a reference, so it
  // survives zip_close and can be read back afterwards.
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  test::checkZip(buffer != nullptr, "buffer");
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  test::checkZip(archive != nullptr, "open");
  zip_source_t* data = zip_source_function_create(generate, &content, &error);
  test::checkZip(data != nullptr, "entry source");
  const zip_int64_t index = zip_file_add(archive, "update.xml", data, 0);
  // On failure the archive has not taken ownership of the entry source, so it is freed here; on
  // success the archive owns and frees it.
  if (index < 0) zip_source_free(data);
  test::checkZip(index >= 0, "add");
  test::checkZip(zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), method, 0) == 0, "method");
  // Closing writes the archive into the buffer, pulling the entry's bytes from generate only now.
  test::checkZip(zip_close(archive) == 0, "close");
  std::string bytes;
  test::checkZip(zip_source_open(buffer) == 0, "reopen");
  std::string chunk(1 << 16, '\0');
  // Copies the finished archive out in 64 KiB chunks until a read returns 0 or an error.
  for (zip_int64_t n; (n = zip_source_read(buffer, chunk.data(), chunk.size())) > 0;) {
    bytes.append(chunk.data(), static_cast<std::size_t>(n));
  }
  zip_source_close(buffer);
  // Drops the reference added by zip_source_keep, freeing the buffer.
  zip_source_free(buffer);
  zip_error_fini(&error);
  zip_error_fini(&content.error);
  return bytes;
}

std::uint32_t readLe32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  // Little-endian: byte 3 is shifted in first and byte 0 ends lowest, so bytes 50 4b 03 04 give
  // 0x04034b50.
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes.at(at + i));
  return value;
}

void writeLe32(std::string& bytes, std::size_t at, std::uint32_t value) {
  // bytes.at throws std::out_of_range rather than writing past the end.
  for (int i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<char>((value >> (8 * i)) & 0xff);
}

// Makes both headers of a one-entry archive claim `size` inflated bytes.
void claimInflatedSize(std::string& zip, std::uint32_t size) {
  constexpr std::uint32_t kLocal = 0x04034b50, kCentral = 0x02014b50, kEnd = 0x06054b50;
  // The end-of-central-directory record is 22 bytes long without a comment, so it is the last 22
  // bytes.
  const std::size_t end = zip.size() - 22;  // no archive comment
  if (readLe32(zip, 0) != kLocal || readLe32(zip, end) != kEnd) throw std::runtime_error("unexpected ZIP layout");
  // Offset 16 of the end record holds where the central directory starts.
  const std::size_t central = readLe32(zip, end + 16);
  if (readLe32(zip, central) != kCentral) throw std::runtime_error("unexpected ZIP layout");
  // The uncompressed size sits at offset 22 of the local header and offset 24 of the central
  // header; both are rewritten so the headers agree, while the CRC and compressed data are left as
  // they were.
  writeLe32(zip, 22, size);
  writeLe32(zip, central + 24, size);
}

// `data` is a list of members without braces; the caller supplies the commas.
std::string pass(const std::string& data) { return R"({"type":"pass","data":{)" + data + "}}"; }

// Depth 2 with "[", "1", "]" gives "[[1]]"; the reserve sizes the string exactly.
std::string nested(std::size_t depth, const std::string& open, const std::string& inner, const std::string& close) {
  std::string out;
  out.reserve(depth * (open.size() + close.size()) + inner.size());
  for (std::size_t i = 0; i < depth; ++i) out += open;
  out += inner;
  for (std::size_t i = 0; i < depth; ++i) out += close;
  return out;
}

}  // namespace

std::vector<HostileInput> malformedArchives() {
  // Each document differs in LP, so no two archives carry the same content.
  const std::string good = test::buildZip("<FILE><PASS><BB>90</BB><LP>1</LP></PASS></FILE>");
  std::string damaged = test::buildZip("<FILE><PASS><BB>90</BB><LP>2</LP></PASS></FILE>", true);
  // 30 is the fixed local-header length and the entry name follows it, so this lands 8 bytes into
  // the entry's data, provided the header has no extra field; flipping one bit there breaks the
  // CRC.
  damaged.at(30 + std::strlen("update.xml") + 8) ^= 0x20;  // inside the stored document
  return {
      {"not a ZIP archive", std::string(4096, 'Z')},
      {"ZIP cut in half", good.substr(0, good.size() / 2)},
      {"entry failing its CRC", damaged},
      {"folder only", test::buildZip(std::vector<test::ZipEntry>{{"updates/", "", false}})},
      {"document not well-formed", test::buildZip("<FILE><PASS><BB>90</BB><LP>3</LP></PASS>")},
  };
}

std::string oversizedArchive(std::size_t bytes) {
  // The head and tail wrap the filler in an XML comment, so the document stays well-formed at any
  // size; storing it keeps the file about as large as `bytes`.
  GeneratedContent content{.head = "<FILE><!--", .fill = 'x', .tail = "--></FILE>", .size = bytes};
  return generatedZip(content, ZIP_CM_STORE);
}

std::string zipBomb(std::uint64_t inflatedBytes, bool honestHeader) {
  GeneratedContent content{.fill = '\0', .size = inflatedBytes};
  std::string zip = generatedZip(content, ZIP_CM_DEFLATE);
  // A claim of 100 bytes in both headers; only inflating reveals `inflatedBytes`.
  if (!honestHeader) claimInflatedSize(zip, 100);
  return zip;
}

std::string archiveOf(const std::string& document) { return test::buildZip(document); }

std::vector<HostileInput> wrongTypeEnvelopes() {
  return {
      {"type a number", R"({"type":7,"data":{"BB":"99"}})"},
      {"type in capitals", R"({"type":"PASS","data":{"BB":"99"}})"},
      {"data an array", R"({"type":"pass","data":[{"BB":"99"}]})"},
      {"data a string", R"({"type":"pass","data":"BB=99"})"},
      {"top level an array", R"([{"type":"pass","data":{"BB":"99"}}])"},
      {"top level a string", R"("pass")"},
      {"empty object", "{}"},
      {"truncated", R"({"type":"pass","data":{"BB":"99")"},
      {"not UTF-8", "{\"type\":\"msge\",\"data\":{\"ME\":\"\xff\xfe\xc3\"}}"},
      {"every field the wrong type",
       pass(R"("ID":["x"],"DT":{"d":1},"BB":true,"LP":"5.5","DR":null,"ST":5,"IT":"1e3","VE":"nan","LT":-9.9e300)")},
      {"numbers out of range",
       R"({"type":"result","data":{"Bib":"98","Rank":1e300,"Pos":-1e300,"Laps":9.3e18,"Time":"99999999999999999999",)"
       R"("BestTime":1.5,"Gap":-0.0,"Diff":"-9223372036854775809","LastLap":"+-1"}})"},
      {"speed not finite", pass(R"("BB":"97","LP":1,"VE":"-inf")")},
      {"drivers of the wrong shape",
       R"({"type":"entry","data":{"Bib":"96","Driver1":[1],"Driver2":"x",)"
       R"("Driver3":{"Id":{"a":1},"Last":5,"First":null},"Driver4":{"Country":[]}}})"},
      {"dates that are no dates", R"({"type":"flag","data":{"DT":"31.02.2023 25:61:61.999","FL":"Y","LV":7}})"},
      {"control characters", R"({"type":"msge","data":{"ME":"a\u0000b\u001f\"\\\/","MT":"\u2028\ud800"}})"},
  };
}

std::vector<HostileInput> hugeStringEnvelopes() {
  const std::string big(900'000, 'm');
  return {
      {"900 kB message text", R"({"type":"msge","data":{"ME":")" + big + R"(","MT":"info"}})"},
      {"70 kB bib (topic name too long)", pass(R"("BB":")" + std::string(70'000, '7') + R"(","LP":1)")},
      {"500 kB member name", pass(R"(")" + std::string(500'000, 'k') + R"(":1,"BB":"95","LP":1)")},
      {"500 kB type", R"({"type":")" + std::string(500'000, 't') + R"(","data":{}})"},
      {"entry of 3 x 200 kB",
       R"({"type":"entry","data":{"Bib":"94","Car":")" + std::string(200'000, 'c') + R"(","Class":")" +
           std::string(200'000, 'l') + R"(","Team":")" + std::string(200'000, 'e') + R"("}})"},
      {"1.2 MB envelope (above the message limit)",
       R"({"type":"msge","data":{"ME":")" + std::string(1'200'000, 'o') + R"("}})"},
  };
}

std::vector<HostileInput> deeplyNestedEnvelopes() {
  constexpr std::size_t kDeep = 100'000;
  return {
      {"100k nested arrays in data", pass(R"("BB":"93","X":)" + nested(kDeep, "[", "1", "]"))},
      {"100k nested objects", nested(kDeep, R"({"a":)", "1", "}")},
      {"100k arrays never closed", R"({"type":"pass","data":)" + std::string(kDeep, '[')},
      {"deep driver object",
       R"({"type":"entry","data":{"Bib":"92","Driver1":{"First":)" + nested(1000, R"({"x":)", "1", "}") + "}}}"},
      {"20 levels (within reason)", pass(R"("BB":"91","LP":1,"X":)" + nested(20, "[", "1", "]"))},
  };
}

WildcardBibs wildcardBibEnvelopes(int round) {
  // Round 0 gives lap 1; the lap changes every round, so each round's records differ from the
  // last.
  const std::string lap = std::to_string(round + 1);
  WildcardBibs out;
  const auto add = [&](std::string label, std::string bytes, int messages) {
    out.envelopes.push_back({std::move(label), std::move(bytes)});
    // Each label adds the number of messages the bridge is expected to map it to; one round totals
    // 7.
    out.wildcardMessages += messages;
  };
  add("pass of bib +", pass(R"("BB":"+","LP":)" + lap), 1);
  add("finishing pass of bib # (pass and lap)", pass(R"("BB":"#","LP":)" + lap + R"(,"ST":"F","LT":91234)"), 2);
  add("pass of bib a/+/b", pass(R"("BB":"a/+/b","LP":)" + lap), 1);
  add("loop crossing of bib 7+", R"({"type":"tlw","data":{"BB":"7+","TID":"L1"}})", 1);
  add("entry of bib #1", R"({"type":"entry","data":{"Bib":"#1","Car":"car )" + lap + R"("}})", 1);
  // A new lap count each round, or the classification would be withheld as unchanged.
  add("classification of bib +", R"({"type":"result","data":{"Bib":"+","Rank":1,"Laps":)" + lap + "}}", 1);
  return out;
}

}  // namespace pyx::faults

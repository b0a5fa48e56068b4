// The bad inputs the fault matrix feeds the bridge: broken, oversized and
// bomb update archives, Kafka envelopes with wrong types, huge strings and
// deep nesting, and records whose bib is an MQTT wildcard. Used by
// input_faults.cpp; pure builders, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pyx::faults {

// One bad input and what it is, for the row's note.
struct HostileInput {
  std::string label;
  std::string bytes;
};

// Update archives that cannot give a document: not a ZIP at all, a ZIP cut
// short, an entry whose data no longer matches its CRC, an archive of a
// folder only, a document that is not well-formed XML.
std::vector<HostileInput> malformedArchives();

// A well-formed archive of `bytes` or more: one stored entry, so the file is
// as big as its content.
std::string oversizedArchive(std::size_t bytes);

// An archive of a few hundred kilobytes whose one entry inflates to
// `inflatedBytes` zeros. With `honestHeader` its headers say so; without,
// they claim a hundred bytes and only inflating shows the truth.
std::string zipBomb(std::uint64_t inflatedBytes, bool honestHeader);

// A well-formed archive holding `document`.
std::string archiveOf(const std::string& document);

// Envelopes whose members have the wrong JSON types, or that are no
// envelope at all; each either decodes to a record with empty or absent
// fields or is dropped.
std::vector<HostileInput> wrongTypeEnvelopes();

// Envelopes carrying strings of hundreds of kilobytes (in a text field, a
// bib, a member name, the type), and one above the bridge's message limit.
std::vector<HostileInput> hugeStringEnvelopes();

// Envelopes nested far deeper than any JSON reader should follow.
std::vector<HostileInput> deeplyNestedEnvelopes();

// Records whose bib holds "+" or "#", which no MQTT topic name may contain,
// and the number of messages the bridge maps them to: each must be refused
// before it reaches the broker and counted. Each `round` differs from the
// others, so that no classification row is withheld as unchanged.
struct WildcardBibs {
  std::vector<HostileInput> envelopes;
  int wildcardMessages = 0;
};
WildcardBibs wildcardBibEnvelopes(int round);

}  // namespace pyx::faults

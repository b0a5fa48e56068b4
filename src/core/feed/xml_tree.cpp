// Element tree arena.
#include "core/feed/xml_tree.h"

#include <algorithm>
#include <memory>

namespace pyx {
namespace {

constexpr std::size_t kFirstChunk = 64;
// 1024 nodes (80 KiB) stay below glibc's default mmap threshold, so each
// chunk comes from the heap rather than from fresh pages every document.
constexpr std::size_t kLargestChunk = 1024;

}  // namespace

TreeBuilder::TreeBuilder() {
  stack_.reserve(32);
  root_ = allocate("#root");
  stack_.push_back(Open{root_, nullptr});
}

TreeBuilder::~TreeBuilder() {
  for (const Chunk& c : chunks_) {
    for (std::size_t i = 0; i < c.used; ++i) c.nodes[i].~XMLNode();
    std::allocator<XMLNode>().deallocate(c.nodes, c.capacity);
  }
}

void TreeBuilder::grow() {
  const std::size_t size =
      chunks_.empty() ? kFirstChunk : std::min(chunks_.back().capacity * 2, kLargestChunk);
  // Room first, so that nothing can throw between allocating and recording.
  if (chunks_.size() == chunks_.capacity()) chunks_.reserve(std::max<std::size_t>(8, chunks_.size() * 2));
  chunks_.push_back(Chunk{std::allocator<XMLNode>().allocate(size), 0, size});
}

}  // namespace pyx

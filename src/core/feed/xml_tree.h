// A plain element tree of one XML document, built from the parser's events.
// The Swiss Timing parser builds one per update document and drops it at the
// end of the call. One thread at a time.
//
// All nodes of a document live in their builder's arena and are linked
// intrusively (first child, next sibling), so building costs no allocation
// per child list and nothing here recurses: a document nested a hundred
// thousand levels deep builds, walks and dies with a flat stack.
#pragma once

#include <cstddef>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace pyx {

// One element: its name as the XML parser reports it (no namespace
// processing), all character data directly inside it concatenated in
// document order and untrimmed, and its child elements in document order.
// Attributes are not kept. Nodes belong to the TreeBuilder that made them and
// are valid as long as it lives.
class XMLNode {
 public:
  XMLNode(const XMLNode&) = delete;
  XMLNode& operator=(const XMLNode&) = delete;

  const std::string& name() const { return name_; }
  const std::string& value() const { return value_; }

  const XMLNode* firstChild() const { return firstChild_; }
  const XMLNode* nextSibling() const { return nextSibling_; }

  // The first child with exactly this name, or null.
  const XMLNode* firstChild(std::string_view name) const {
    for (const XMLNode* c = firstChild_; c != nullptr; c = c->nextSibling_)
      if (c->name_ == name) return c;
    return nullptr;
  }

  // Range over the children, for range-for loops.
  class ChildIterator {
   public:
    using value_type = XMLNode;
    using difference_type = std::ptrdiff_t;
    ChildIterator() = default;
    explicit ChildIterator(const XMLNode* n) : node_(n) {}
    const XMLNode& operator*() const { return *node_; }
    const XMLNode* operator->() const { return node_; }
    ChildIterator& operator++() {
      node_ = node_->nextSibling_;
      return *this;
    }
    ChildIterator operator++(int) {
      auto old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(ChildIterator, ChildIterator) = default;

   private:
    const XMLNode* node_ = nullptr;
  };
  struct Children {
    const XMLNode* first;
    ChildIterator begin() const { return ChildIterator(first); }
    ChildIterator end() const { return ChildIterator(); }
  };
  Children children() const { return Children{firstChild_}; }

 private:
  friend class TreeBuilder;

  explicit XMLNode(std::string_view name) : name_(name) {}

  std::string name_;
  std::string value_;
  XMLNode* firstChild_ = nullptr;
  XMLNode* nextSibling_ = nullptr;
};

// Receives start-of-element, character-data and end-of-element events in
// document order and builds the tree under a synthetic root named "#root".
// An end event never pops the root and does not compare names; events other
// than these three (comments, processing instructions) are simply not sent.
class TreeBuilder {
 public:
  TreeBuilder();
  ~TreeBuilder();
  TreeBuilder(const TreeBuilder&) = delete;
  TreeBuilder& operator=(const TreeBuilder&) = delete;

  // A new node named `name`, appended to the innermost open node and opened.
  void startElement(std::string_view name) {
    Open& parent = stack_.back();
    XMLNode* node = allocate(name);
    if (parent.lastChild != nullptr)
      parent.lastChild->nextSibling_ = node;
    else
      parent.node->firstChild_ = node;
    parent.lastChild = node;
    stack_.push_back(Open{node, nullptr});
  }

  // Appends the text to the value of the innermost open node.
  void characters(std::string_view text) { stack_.back().node->value_.append(text.data(), text.size()); }

  // Closes the innermost open node unless it is the root.
  void endElement() {
    if (stack_.size() >= 2) stack_.pop_back();
  }

  const XMLNode& root() const { return *root_; }

  // Number of open nodes, the root included.
  std::size_t depth() const { return stack_.size(); }

 private:
  struct Open {
    XMLNode* node;
    XMLNode* lastChild;  // kept here so that appending a child is O(1)
  };
  // Raw storage for nodes; they are constructed one by one as elements
  // arrive, so memory is touched once, in document order.
  struct Chunk {
    XMLNode* nodes;
    std::size_t used;
    std::size_t capacity;
  };

  XMLNode* allocate(std::string_view name) {
    if (chunks_.empty() || chunks_.back().used == chunks_.back().capacity) grow();
    Chunk& c = chunks_.back();
    XMLNode* node = ::new (static_cast<void*>(c.nodes + c.used)) XMLNode(name);
    ++c.used;
    return node;
  }
  void grow();

  // Chunks grow geometrically up to a size that the allocator still serves
  // from its heap: a small document costs one small chunk, a 1 MB document
  // some sixty. Destroying the chunks destroys the nodes one after another,
  // never recursively.
  std::vector<Chunk> chunks_;
  std::vector<Open> stack_;
  XMLNode* root_ = nullptr;
};

}  // namespace pyx

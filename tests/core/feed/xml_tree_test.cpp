// The element tree built from parser events.
#include "core/feed/xml_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pyx {
namespace {

std::vector<std::string> childNames(const XMLNode& node) {
  std::vector<std::string> names;
  for (const XMLNode& c : node.children()) names.push_back(c.name());
  return names;
}

// A fresh builder holds only the synthetic root, with no text and no children, and depth counts
// that root as 1.
TEST(TreeBuilder, StartsWithTheSyntheticRoot) {
  const TreeBuilder b;
  EXPECT_EQ(b.root().name(), "#root");
  EXPECT_EQ(b.root().value(), "");
  EXPECT_EQ(b.root().firstChild(), nullptr);
  EXPECT_EQ(b.depth(), 1u);
}

// Text that arrives in several characters calls, or is split around child elements, is joined into
// one value. FILE gets "\n " then " tail", giving "\n  tail", and ID gets "4" then "2", giving
// "42".
TEST(TreeBuilder, BuildsChildrenInDocumentOrderWithConcatenatedText) {
  TreeBuilder b;
  b.startElement("FILE");
  b.characters("\n ");
  b.startElement("PASS");
  b.startElement("ID");
  b.characters("4");
  b.characters("2");
  b.endElement();
  b.startElement("BB");
  b.endElement();
  b.startElement("ID");
  b.characters("second");
  b.endElement();
  b.endElement();
  b.characters(" tail");
  b.endElement();

  const XMLNode& file = *b.root().firstChild();
  EXPECT_EQ(childNames(b.root()), (std::vector<std::string>{"FILE"}));
  EXPECT_EQ(file.value(), "\n  tail");
  EXPECT_EQ(childNames(file), (std::vector<std::string>{"PASS"}));
  const XMLNode& pass = *file.firstChild();
  EXPECT_EQ(childNames(pass), (std::vector<std::string>{"ID", "BB", "ID"}));
  // firstChild with a name returns the earliest match, so the second ID is not seen; an unknown
  // name gives nullptr.
  EXPECT_EQ(pass.firstChild("ID")->value(), "42");
  EXPECT_EQ(pass.firstChild("BB")->value(), "");
  EXPECT_EQ(pass.firstChild("XX"), nullptr);
  EXPECT_EQ(b.depth(), 1u);
}

// endElement at depth 1 is ignored, so stray closes leave the root in place. Later text and
// elements then attach to the root, and one open element makes depth 2.
TEST(TreeBuilder, NeverPopsTheRoot) {
  TreeBuilder b;
  b.endElement();
  b.endElement();
  b.characters("loose");
  b.startElement("A");
  EXPECT_EQ(b.root().value(), "loose");
  EXPECT_EQ(childNames(b.root()), (std::vector<std::string>{"A"}));
  EXPECT_EQ(b.depth(), 2u);
}

TEST(TreeBuilder, BuildsWalksAndDropsDeepTreesWithoutRecursion) {
  constexpr int kDepth = 200000;
  {
    // The builder goes out of scope with all 200000 elements still open. Both the loop below and
    // the teardown must work level by level, since one stack frame per level would be needed
    // otherwise.
    TreeBuilder b;
    for (int i = 0; i < kDepth; ++i) b.startElement("a");
    b.characters("bottom");
    int depth = 0;
    const XMLNode* n = &b.root();
    while (n->firstChild() != nullptr) {
      n = n->firstChild();
      ++depth;
    }
    EXPECT_EQ(depth, kDepth);
    EXPECT_EQ(n->value(), "bottom");
  }  // destroyed here, still open
  SUCCEED();
}

TEST(TreeBuilder, KeepsLongNamesAndValues) {
  TreeBuilder b;
  const std::string name(100, 'n');
  const std::string text(10000, 't');
  b.startElement(name);
  // Three appends of 10000 characters must give all 30000 in order, with no cut on name or value
  // length.
  for (int i = 0; i < 3; ++i) b.characters(text);
  const XMLNode& e = *b.root().firstChild();
  EXPECT_EQ(e.name(), name);
  EXPECT_EQ(e.value(), text + text + text);
}

}  // namespace
}  // namespace pyx

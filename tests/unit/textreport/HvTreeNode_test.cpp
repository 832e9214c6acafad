/*
 * Checks the nodes that merged call trees are built from: which lines share a node, how siblings
 * are sorted, how large counts may grow and which nodes may not be created. Lines go in through a
 * parent, which either finds a matching child or adds one; the caller then adds its samples to the
 * count of the node it got back. A node stands for a frame, with bodies and an address, or for a
 * non-frame line, with contents or a state.
 */
#include "textreport/HvTreeNode.h"

#include <gtest/gtest.h>

#include "core/Log.h"

using namespace textreport;

namespace {

// All bits set serves as the address of lines that are not frames, which keeps them apart from the
// small frame addresses used here.
constexpr std::uint64_t kNonFrame = ~std::uint64_t{0};

// The fields stand in the argument order of findOrAddChildWithIsKernel, and the cases fill them by
// position. Bodies and contents exclude each other: a node given both aborts, as the death test
// shows.
struct Line {
  bool isKernel;
  std::optional<HvTreeNode::Bodies> bodies;
  std::uint64_t address;
  std::optional<std::string> state;
  std::optional<std::string> contents;
};

struct MergeCase {
  const char* name;
  Line first;
  Line second;
  bool merges;
};

TEST(HvTreeNode, WhichLinesMergeIntoOneNode) {
  // Kernel flag, address, state, contents and the first body must all agree for a merge; later
  // bodies may differ. In the case of a non-frame line against a frame line both carry the text f
  // + 1, so equal wording alone does not merge them.
  const MergeCase cases[] = {
      {"same address, first body equal, later bodies differ",
       {false, HvTreeNode::Bodies{"f + 1", "inlined_a + 2"}, 0x10, std::nullopt, std::nullopt},
       {false, HvTreeNode::Bodies{"f + 1", "inlined_b + 3"}, 0x10, std::nullopt, std::nullopt},
       true},
      {"same body, different address",
       {false, HvTreeNode::Bodies{"f + 1"}, 0x10, std::nullopt, std::nullopt},
       {false, HvTreeNode::Bodies{"f + 1"}, 0x20, std::nullopt, std::nullopt},
       false},
      {"same address, different first body",
       {false, HvTreeNode::Bodies{"f + 1"}, 0x10, std::nullopt, std::nullopt},
       {false, HvTreeNode::Bodies{"g + 1"}, 0x10, std::nullopt, std::nullopt},
       false},
      {"non-frame lines with equal contents and state",
       {true, std::nullopt, kNonFrame, std::string("blocked"), std::string("waiting")},
       {true, std::nullopt, kNonFrame, std::string("blocked"), std::string("waiting")},
       true},
      {"non-frame line against frame line",
       {false, std::nullopt, kNonFrame, std::nullopt, std::string("f + 1")},
       {false, HvTreeNode::Bodies{"f + 1"}, 0x10, std::nullopt, std::nullopt},
       false},
      {"state against no state",
       {false, HvTreeNode::Bodies{"f + 1"}, 0x10, std::string("running"), std::nullopt},
       {false, HvTreeNode::Bodies{"f + 1"}, 0x10, std::nullopt, std::nullopt},
       false},
      {"different states",
       {false, HvTreeNode::Bodies{"f + 1"}, 0x10, std::string("running"), std::nullopt},
       {false, HvTreeNode::Bodies{"f + 1"}, 0x10, std::string("blocked"), std::nullopt},
       false},
      {"kernel against user",
       {true, HvTreeNode::Bodies{"f + 1"}, 0x10, std::nullopt, std::nullopt},
       {false, HvTreeNode::Bodies{"f + 1"}, 0x10, std::nullopt, std::nullopt},
       false},
  };
  for (const MergeCase& c : cases) {
    auto parent = HvTreeNode::nodeWithParent(nullptr, false, std::nullopt, kNonFrame, std::nullopt,
                                             std::string("root"));
    HvTreeNode* a = parent->findOrAddChildWithIsKernel(c.first.isKernel, c.first.bodies, c.first.address,
                                                       c.first.state, c.first.contents);
    // A new node starts at 0, so adding to the count works for found and added nodes alike. If
    // both lines share a node it ends at 6 + 4 = 10; otherwise the first stays at 6.
    a->setCount(a->count() + 6);
    HvTreeNode* b = parent->findOrAddChildWithIsKernel(c.second.isKernel, c.second.bodies, c.second.address,
                                                       c.second.state, c.second.contents);
    b->setCount(b->count() + 4);
    EXPECT_EQ(a == b, c.merges) << c.name;
    EXPECT_EQ(parent->children().size(), c.merges ? 1u : 2u) << c.name;
    EXPECT_EQ(a->count(), c.merges ? 10 : 6) << c.name;
    // The pointer from the first call is still used after the second, so adding a child must not
    // move existing nodes.
    EXPECT_EQ(a->parent(), parent.get()) << c.name;
  }
}

TEST(HvTreeNode, SortsHeaviestFirstKeepingFirstSeenOrderOfEqualCounts) {
  HvTreeNode::Children nodes;
  const std::pair<const char*, int> made[] = {{"a", 5}, {"b", 9}, {"c", 7}, {"d", 9}, {"e", 5}};
  for (auto [name, count] : made) {
    nodes.push_back(
        HvTreeNode::nodeWithParent(nullptr, false, HvTreeNode::Bodies{name}, 1, std::nullopt, std::nullopt));
    nodes.back()->setCount(count);
  }
  // b and d tie at 9, a and e at 5. A sort that did not keep the order of equals could swap them
  // and make the printed tree vary.
  SortNodesByCountDescending(nodes);
  std::string order;
  for (const auto& node : nodes) order += node->bodies()->front();
  EXPECT_EQ(order, "bdcae");
}

TEST(HvTreeNode, CountsSumBeyondThirtyTwoBits) {
  auto node =
      HvTreeNode::nodeWithParent(nullptr, false, HvTreeNode::Bodies{"f"}, 1, std::nullopt, std::nullopt);
  node->setCount(node->count() + 0x7fffffff);
  node->setCount(node->count() + 0x7fffffff);
  // Twice 0x7fffffff is 4294967294, which a signed 32-bit count would turn into -2.
  EXPECT_EQ(node->count(), 0xfffffffeLL);
}

TEST(HvTreeNode, DebugDescriptions) {
  auto frame = HvTreeNode::nodeWithParent(nullptr, true, HvTreeNode::Bodies{"f + 1", "g + 2"}, 0x3f0,
                                          std::string("running"), std::nullopt);
  frame->setCount(12);
  // The star marks a kernel node, x2 is the number of bodies, of which just the first is shown,
  // and the state closes the line.
  EXPECT_EQ(frame->debugDescription(), "*12 f + 1 (x2) [0x3f0] (running)");
  auto other =
      HvTreeNode::nodeWithParent(nullptr, false, std::nullopt, kNonFrame, std::nullopt, std::string("idle"));
  // A user node has a blank in place of the star. Without a frame the address is left out, and a
  // missing state prints as (null).
  EXPECT_EQ(other->debugDescription(), " 0 idle ((null))");
}

TEST(HvTreeNodeDeathTest, RefusesNodesThatBreakItsInvariants) {
  // EXPECT_DEATH compares its pattern with what the dying child process writes to stderr, so the
  // log has to go there for the message to be seen.
  gLogToStderr = 1;
  EXPECT_DEATH(
      HvTreeNode::nodeWithParent(nullptr, false, HvTreeNode::Bodies{"f"}, 1, std::nullopt, std::string("x")),
      "bodies \\(\\(f\\)\\) and angle bracket contents \\(x\\)");
  EXPECT_DEATH(HvTreeNode::nodeWithParent(nullptr, false, std::nullopt, 1, std::nullopt, std::nullopt),
               "No frame bodies, state, nor angle bracket contents");
}

}  // namespace

// Merging of stacks into heavy and timeline call trees, and the joining of
// truncated stacks to the previous sample's stack.
#include "platform/calyxon/KvCallTree.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// The innermost frame comes last in the list. Its isReturnAddress is cleared because nothing was
// called from it, so Stack({0xa, 0xb}) is a caller a and a leaf b.
std::vector<KvCallTreeFrame> Stack(std::initializer_list<std::uint64_t> outermostFirst) {
  std::vector<KvCallTreeFrame> frames;
  for (std::uint64_t address : outermostFirst)
    frames.push_back(KvCallTreeFrame{address, false, true, nullptr, 0});
  // The guard matters because back() on an empty vector is undefined; an empty list gives an empty
  // stack.
  if (!frames.empty()) frames.back().isReturnAddress = false;
  return frames;
}

// "address:count[first-last]{state}" per node, children indented by a blank.
void Describe(const std::vector<std::unique_ptr<KvCallTreeNode>>& nodes, int depth, std::ostringstream& out) {
  // Walks parents before children, so a node's whole subtree is printed before its next sibling
  // and the order of the roots and children becomes part of the comparison.
  for (const auto& node : nodes) {
    out << std::string(static_cast<std::size_t>(depth), ' ');
    if (node->isFrame()) {
      out << std::hex << node->frame.address << std::dec;
    } else {
      out << '<' << node->nonFrameText << '>';
    }
    out << ':' << node->count << '[' << node->firstIndex << '-' << node->lastIndex << ']';
    // Nodes without a state print no braces, which is why the heavy expectations have none and the
    // timeline ones show them at the leaves alone.
    if (node->state != kKvCallTreeNoState) out << '{' << node->state << '}';
    out << '\n';
    Describe(node->children, depth + 1, out);
  }
}

std::string Describe(const KvCallTree& tree) {
  std::ostringstream out;
  Describe(tree.roots(), 0, out);
  return out.str();
}

TEST(KvCallTree, HeavyMergesByCallersAndSortsHeaviestFirstKeepingFirstSeenTies) {
  KvCallTree tree;
  tree.addHeavy(Stack({0xa, 0xb}), "", 2, 1);
  tree.addHeavy(Stack({0xa, 0xc}), "", 5, 2);
  tree.addHeavy(Stack({0xa, 0xd}), "", 2, 3);
  tree.addHeavy(Stack({0xe}), "", 2, 4);
  tree.addHeavy(Stack({0xb}), "", 2, 5);  // the same frame under other callers is another node
  tree.addHeavy({}, "no stack", 1, 6);
  tree.sortHeaviestFirst();
  // The root a gathers 2 + 5 + 2 = 9 over indexes 1 to 3. Below it c moves ahead of b with 5,
  // while b and d tie at 2 and stay in the order they were added, as do the roots e and b.
  EXPECT_EQ(Describe(tree),
            "a:9[1-3]\n"
            " c:5[2-2]\n"
            " b:2[1-1]\n"
            " d:2[3-3]\n"
            "e:2[4-4]\n"
            "b:2[5-5]\n"
            "<no stack>:1[6-6]\n");
  EXPECT_EQ(tree.maxCount(), 9u);
  // The total is the sum of the weights passed in: 2 + 5 + 2 + 2 + 2 + 1 = 14, with the stackless
  // entry included.
  EXPECT_EQ(tree.totalCount(), 14u);
}

TEST(KvCallTree, HeavyLooksFramesUpAsReturnAddressesOnceTheyCalledAnything) {
  KvCallTree tree;
  tree.addHeavy(Stack({0xa}), "", 1, 1);  // a leaf here
  tree.addHeavy(Stack({0xa, 0xb}), "", 1, 2);
  // The second stack reuses the node that the first one made as a leaf, so the node's flag has to
  // change when it gains a callee. Were the flag part of the merge key, this root would still be
  // the leaf.
  EXPECT_TRUE(tree.roots()[0]->frame.isReturnAddress);
  EXPECT_FALSE(tree.roots()[0]->children[0]->frame.isReturnAddress);
}

TEST(KvCallTree, TimelineNodesCoverUnbrokenRunsAndCarryTheLeafState) {
  struct Sample {
    std::vector<KvCallTreeFrame> frames;
    int state;
    std::uint64_t index;
  };
  // The index 6 is missing on purpose: 7 does not follow 5, so even the root a starts again.
  const std::vector<Sample> samples = {
      {Stack({0xa, 0xb}), 1, 1},
      {Stack({0xa, 0xb}), 1, 2},
      {Stack({0xa, 0xb}), 2, 3},  // same frames, other state: a new leaf
      {Stack({0xa, 0xc}), 2, 4},
      {Stack({0xa, 0xb}), 2, 5},  // b again after c: a new node
      {Stack({0xa, 0xb}), 2, 7},  // a gap in the indexes breaks every run
      {{}, 3, 8},
  };
  KvCallTree tree;
  for (const Sample& s : samples) tree.addTimeline(s.frames, "no stack", s.state, s.index);
  // The root a stays one node from 1 to 5 although the state changes at 3, since the state splits
  // the leaf alone.
  EXPECT_EQ(Describe(tree),
            "a:5[1-5]\n"
            " b:2[1-2]{1}\n"
            " b:1[3-3]{2}\n"
            " c:1[4-4]{2}\n"
            " b:1[5-5]{2}\n"
            "a:1[7-7]\n"
            " b:1[7-7]{2}\n"
            "<no stack>:1[8-8]{3}\n");
}

TEST(KvCallTree, TimelineOfSeveralThreadsSharesNodesAtOneIndex) {
  KvCallTree tree;
  tree.addTimeline(Stack({0xa, 0xb}), "", 1, 1);
  tree.addTimeline(Stack({0xa, 0xb}), "", 1, 1);  // a second thread in the same sample
  tree.addTimeline(Stack({0xa, 0xb}), "", 1, 2);
  // The count can exceed the length of the range: two additions at index 1 and one at index 2 make
  // 3 over [1-2].
  EXPECT_EQ(Describe(tree), "a:3[1-2]\n b:3[1-2]{1}\n");
}

TEST(KvCallTree, TruncatedStacksJoinThePreviousStackWhereTheTailsAgree) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> truncated;  // innermost first
    std::vector<std::uint64_t> previous;
    bool joined;
    std::vector<std::uint64_t> expected;
  };
  // In "deeper now" the truncated tail 3, 2 is found in the previous stack, whose outer frames 1,
  // 0 are then appended. In the long cases the compared tail is 28 to 21; 99 in place of 27 is
  // enough to refuse the join.
  const std::vector<Case> cases = {
      {"deeper now", {9, 8, 3, 2}, {3, 2, 1, 0}, true, {9, 8, 3, 2, 1, 0}},
      {"tail found further out", {7, 4, 3}, {6, 5, 4, 3, 2}, true, {7, 4, 3, 2}},
      {"tails disagree", {9, 8, 7}, {3, 2, 1}, false, {}},
      {"order differs", {9, 2, 3}, {3, 2, 1}, false, {}},
      {"nothing outward to add", {9, 2, 1}, {3, 2, 1}, false, {}},
      {"no previous stack", {9, 8}, {}, false, {}},
      {"the outermost 8 frames of a long stack must all agree",
       {40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21},
       {28, 99, 26, 25, 24, 23, 22, 21, 20},
       false,
       {}},
      {"the outermost 8 frames of a long stack agree",
       {40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21},
       {28, 27, 26, 25, 24, 23, 22, 21, 20},
       true,
       {40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint64_t> patched;
    EXPECT_EQ(KvPatchTruncatedStack(c.truncated, c.previous, patched), c.joined);
    // After a refused join the content of patched is left unchecked, so callers of this function
    // cannot count on it from here.
    if (c.joined) {
      EXPECT_EQ(patched, c.expected);
    }
  }
}

}  // namespace

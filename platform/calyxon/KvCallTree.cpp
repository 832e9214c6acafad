/*
 * Merges stacks into trees of counted nodes in two ways. Heavy adding finds a frame under its
 * parent through a hash look-up, so equal paths share nodes however far apart they occur; timeline
 * adding looks only at the newest sibling, so a gap in the sample indexes starts a new node. Both
 * walk a stack from the outside in and count each node on the path. Sorting comes after the last
 * heavy stack, because it drops the look-up. Completing a cut stack from an earlier one is
 * separate work on plain addresses and touches no tree.
 */
#include "platform/calyxon/KvCallTree.h"

#include <algorithm>

#include "platform/sys/Check.h"

namespace {

std::unique_ptr<KvCallTreeNode> NewNode(const KvCallTreeFrame& frame, const std::string& nonFrameText,
                                        int state) {
  auto node = std::make_unique<KvCallTreeNode>();
  node->frame = frame;
  node->nonFrameText = nonFrameText;
  node->state = state;
  return node;
}

// Tests count before raising it: a new node's firstIndex of 0 would otherwise stay below every
// 1-based index. Counting at 7 and then at 5 gives the range 5 to 7.
void Count(KvCallTreeNode& node, std::uint64_t weight, std::uint64_t displayIndex) {
  if (node.count == 0 || displayIndex < node.firstIndex) node.firstIndex = displayIndex;
  if (displayIndex > node.lastIndex) node.lastIndex = displayIndex;
  node.count += weight;
}

// Sorts one level, then recurses into each child list. Only the owning pointers move, so node
// addresses stay the same.
void SortLevel(std::vector<std::unique_ptr<KvCallTreeNode>>& nodes) {
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const std::unique_ptr<KvCallTreeNode>& a, const std::unique_ptr<KvCallTreeNode>& b) {
                     return a->count > b->count;
                   });
  for (auto& node : nodes) SortLevel(node->children);
}

}  // namespace

// Finds or makes the node but leaves counting to the caller. The returned pointer stays valid
// while siblings grows, since each node has its own heap allocation.
KvCallTreeNode* KvCallTree::heavyChild(KvCallTreeNode* parent, const KvCallTreeFrame& frame,
                                       const std::string& nonFrameText) {
  std::vector<std::unique_ptr<KvCallTreeNode>>& siblings = parent ? parent->children : roots_;
  // Text nodes are compared by text and kept out of the index: they all hold a default frame, so
  // under one parent they would share a single key.
  if (!nonFrameText.empty()) {
    for (auto& sibling : siblings) {
      if (sibling->nonFrameText == nonFrameText) return sibling.get();
    }
    siblings.push_back(NewNode(KvCallTreeFrame{}, nonFrameText, kKvCallTreeNoState));
    return siblings.back().get();
  }
  // The parent is part of the key, so one function called from two places gets a node under each.
  Key key{frame.address, frame.isKernel, kKvCallTreeNoState, parent};
  auto [it, inserted] = heavyIndex_.try_emplace(key, nullptr);
  if (inserted) {
    siblings.push_back(NewNode(frame, std::string(), kKvCallTreeNoState));
    it->second = siblings.back().get();
  } else {
    // A frame seen once as a caller is looked up as a return address.
    it->second->frame.isReturnAddress = it->second->frame.isReturnAddress || frame.isReturnAddress;
  }
  return it->second;
}

void KvCallTree::addHeavy(std::span<const KvCallTreeFrame> frames, const std::string& nonFrameText,
                          std::uint64_t weight, std::uint64_t displayIndex, const std::string& rootText) {
  HV_CHECK(!sorted_, "heavy stacks added to a call tree after sortHeaviestFirst");
  // Returning before any node is made keeps nodes with a count of 0 out of the tree; Count takes 0
  // to mean a new node.
  if (weight == 0) return;
  total_ += weight;
  KvCallTreeNode* parent = nullptr;
  if (!rootText.empty()) {
    parent = heavyChild(nullptr, KvCallTreeFrame{}, rootText);
    Count(*parent, weight, displayIndex);
  }
  if (frames.empty()) {
    Count(*heavyChild(parent, KvCallTreeFrame{}, nonFrameText), weight, displayIndex);
    return;
  }
  for (const KvCallTreeFrame& frame : frames) {
    KvCallTreeNode* node = heavyChild(parent, frame, std::string());
    Count(*node, weight, displayIndex);
    parent = node;
  }
}

void KvCallTree::addTimeline(std::span<const KvCallTreeFrame> frames, const std::string& nonFrameText,
                             int leafState, std::uint64_t displayIndex, const std::string& rootText) {
  total_ += 1;
  // A node last counted at 4 continues at 4 (another stack of the same sample) or at 5, but not at
  // 6.
  auto continues = [displayIndex](const KvCallTreeNode& node) {
    return node.lastIndex == displayIndex || node.lastIndex + 1 == displayIndex;
  };
  std::vector<std::unique_ptr<KvCallTreeNode>>* siblings = &roots_;
  if (!rootText.empty()) {
    KvCallTreeNode* label = nullptr;
    if (!roots_.empty()) {
      KvCallTreeNode& last = *roots_.back();
      // The children test tells a label from an empty-stack leaf with the same text: a label gets
      // a child as soon as it is made, a leaf never does.
      if (last.nonFrameText == rootText && !last.children.empty() && continues(last)) label = &last;
    }
    if (!label) {
      roots_.push_back(NewNode(KvCallTreeFrame{}, rootText, kKvCallTreeNoState));
      label = roots_.back().get();
    }
    Count(*label, 1, displayIndex);
    siblings = &label->children;
  }
  if (frames.empty()) {
    if (!siblings->empty()) {
      KvCallTreeNode& last = *siblings->back();
      if (last.nonFrameText == nonFrameText && last.state == leafState && continues(last)) {
        Count(last, 1, displayIndex);
        return;
      }
    }
    siblings->push_back(NewNode(KvCallTreeFrame{}, nonFrameText, leafState));
    Count(*siblings->back(), 1, displayIndex);
    return;
  }
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const KvCallTreeFrame& frame = frames[i];
    // State takes part in the match below, so a function that was innermost in one sample and a
    // caller in the next gets a second node, unless leafState is kKvCallTreeNoState.
    int state = i + 1 == frames.size() ? leafState : kKvCallTreeNoState;
    KvCallTreeNode* node = nullptr;
    if (!siblings->empty()) {
      KvCallTreeNode& last = *siblings->back();
      if (last.isFrame() && last.frame == frame && last.state == state && continues(last)) node = &last;
    }
    // A new node has no children, so a break at one level also starts new nodes for all frames
    // further in.
    if (!node) {
      siblings->push_back(NewNode(frame, std::string(), state));
      node = siblings->back().get();
    }
    // Frame equality ignores this flag, so a merged node has to collect it; once true it stays
    // true.
    node->frame.isReturnAddress = node->frame.isReturnAddress || frame.isReturnAddress;
    Count(*node, 1, displayIndex);
    siblings = &node->children;
  }
}

void KvCallTree::sortHeaviestFirst() {
  SortLevel(roots_);
  // A report holds a tree per thread; the look-up would outlive its use in
  // each of them, and is as large as a good part of the tree.
  heavyIndex_ = {};
  sorted_ = true;
}

std::uint64_t KvCallTree::maxCount() const {
  std::uint64_t max = 0;
  // Counts only shrink towards the leaves, but timeline siblings may each be
  // large; the roots hold every maximum.
  for (const auto& root : roots_) max = std::max(max, root->count);
  return max;
}

// With truncated {1,2,3} and previous {9,2,3,4,5}, overlap is 2 and the tail {2,3} matches at j =
// 1, so patched becomes {1,2,3,4,5}. When the result is false, patched is left as it was.
bool KvPatchTruncatedStack(std::span<const std::uint64_t> truncated, std::span<const std::uint64_t> previous,
                           std::vector<std::uint64_t>& patched) {
  if (truncated.empty() || previous.empty()) return false;
  // The outer half of the short stack, at most 8 frames, must agree; its inner
  // frames are what the thread does now and may be new.
  const std::size_t overlap = std::min<std::size_t>((truncated.size() + 1) / 2, 8);
  // The short stack's outermost `overlap` frames, innermost of them first.
  std::span<const std::uint64_t> tail = truncated.subspan(truncated.size() - overlap);
  // Adding overlap to j, rather than subtracting it from the size, keeps the unsigned arithmetic
  // from wrapping when previous is the shorter one.
  for (std::size_t j = 0; j + overlap <= previous.size(); ++j) {
    if (!std::equal(tail.begin(), tail.end(), previous.begin() + static_cast<std::ptrdiff_t>(j))) continue;
    const std::size_t after = j + overlap;
    if (after >= previous.size()) return false;  // nothing outward to add
    patched.assign(truncated.begin(), truncated.end());
    patched.insert(patched.end(), previous.begin() + static_cast<std::ptrdiff_t>(after), previous.end());
    return true;
  }
  return false;
}

// One node of a merged call tree: when a timeline report is printed heavy,
// the lines that stand for the same frame (or the same non-frame entry) at
// the same place of a tree become one node whose count sums theirs.
//
// A node owns its children; the parent link does not own, so a tree lives
// while its roots are held and goes as a whole with them. Made, counted,
// sorted and printed on the parser's thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace textreport {

class HvTreeNode {
 public:
  using Bodies = std::vector<std::string>;
  using Children = std::vector<std::unique_ptr<HvTreeNode>>;

  // A new node with count 0, not yet among its parent's children. Aborts on a
  // node with both bodies and contents, or with none of bodies, contents and
  // state: the parser never asks for one.
  static std::unique_ptr<HvTreeNode> nodeWithParent(HvTreeNode* parent, bool isKernel,
                                                    std::optional<Bodies> bodies, std::uint64_t address,
                                                    std::optional<std::string> stateInfo,
                                                    std::optional<std::string> angleBracketContents);

  // The child that stands for a line with these values, found or appended.
  HvTreeNode* findOrAddChildWithIsKernel(bool isKernel, const std::optional<Bodies>& bodies,
                                         std::uint64_t address, const std::optional<std::string>& stateInfo,
                                         const std::optional<std::string>& angleBracketContents);
  bool matchesIsKernel(bool isKernel, const std::optional<Bodies>& bodies, std::uint64_t address,
                       const std::optional<std::string>& stateInfo,
                       const std::optional<std::string>& angleBracketContents) const;

  bool isKernel() const { return isKernel_; }
  // Sums of clipped counts, kept in 64 bits so merging cannot overflow.
  std::int64_t count() const { return count_; }
  void setCount(std::int64_t count) { count_ = count; }
  const std::optional<Bodies>& bodies() const { return bodies_; }
  const std::optional<std::string>& angleBracketContents() const { return angleBracketContents_; }
  std::uint64_t address() const { return address_; }
  const std::optional<std::string>& stateInfo() const { return stateInfo_; }
  Children& children() { return children_; }
  const Children& children() const { return children_; }
  HvTreeNode* parent() const { return parent_; }
  std::string debugDescription() const;

 private:
  HvTreeNode() = default;

  bool isKernel_ = false;
  std::int64_t count_ = 0;
  std::optional<Bodies> bodies_;
  std::optional<std::string> angleBracketContents_;
  std::uint64_t address_ = 0;
  std::optional<std::string> stateInfo_;
  Children children_;
  HvTreeNode* parent_ = nullptr;
};

// Heavier first; a stable sort with it keeps equal counts in first-seen order.
bool CompareNodesByCountDescending(const std::unique_ptr<HvTreeNode>& a,
                                   const std::unique_ptr<HvTreeNode>& b);
void SortNodesByCountDescending(HvTreeNode::Children& nodes);

}  // namespace textreport

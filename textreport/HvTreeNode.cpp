/*
 * Builds, matches, prints and orders the nodes of a merged call tree. Merging goes through
 * findOrAddChildWithIsKernel, which tries the existing children first and makes a node only when
 * none matches. Nodes start with count 0 and nothing here adds to it, so the caller must set the
 * counts before sorting. A sort orders one list of siblings and does not descend into their
 * children.
 */
#include "textreport/HvTreeNode.h"

#include <algorithm>
#include <cinttypes>

#include "core/Assert.h"

namespace textreport {
namespace {

// Absent bodies give "(null)", an empty list "()", and two entries a and b "(a, b)".
std::string JoinBodies(const std::optional<HvTreeNode::Bodies>& bodies) {
  if (!bodies) return "(null)";
  std::string text = "(";
  for (std::size_t i = 0; i < bodies->size(); ++i) text += (i ? ", " : "") + (*bodies)[i];
  return text + ")";
}

}  // namespace

std::unique_ptr<HvTreeNode> HvTreeNode::nodeWithParent(HvTreeNode* parent, bool isKernel,
                                                       std::optional<Bodies> bodies, std::uint64_t address,
                                                       std::optional<std::string> stateInfo,
                                                       std::optional<std::string> angleBracketContents) {
  HV_ASSERT(!(bodies && angleBracketContents), "%s: bodies (%s) and angle bracket contents (%s)",
            "!(bodies && angleBracketContents)", JoinBodies(bodies).c_str(), angleBracketContents->c_str());
  HV_ASSERT(bodies || angleBracketContents || stateInfo,
            "%s: No frame bodies, state, nor angle bracket contents",
            "bodies || angleBracketContents || stateInfo");
  // The constructor is private, so std::make_unique could not reach it.
  std::unique_ptr<HvTreeNode> node(new HvTreeNode());
  node->parent_ = parent;
  node->isKernel_ = isKernel;
  node->bodies_ = std::move(bodies);
  node->address_ = address;
  node->stateInfo_ = std::move(stateInfo);
  node->angleBracketContents_ = std::move(angleBracketContents);
  return node;
}

bool HvTreeNode::matchesIsKernel(bool isKernel, const std::optional<Bodies>& bodies, std::uint64_t address,
                                 const std::optional<std::string>& stateInfo,
                                 const std::optional<std::string>& angleBracketContents) const {
  if (isKernel_ != isKernel || address_ != address) return false;
  if (stateInfo_ != stateInfo || angleBracketContents_ != angleBracketContents) return false;
  if (address_ == ~std::uint64_t{0}) return true;
  // Only the first body is compared; later ones may differ. An absent list and an empty one both
  // become null here and so match each other, but neither matches a list with entries.
  const std::string* mine = bodies_ && !bodies_->empty() ? &bodies_->front() : nullptr;
  const std::string* theirs = bodies && !bodies->empty() ? &bodies->front() : nullptr;
  if (!mine || !theirs) return mine == theirs;
  return *mine == *theirs;
}

HvTreeNode* HvTreeNode::findOrAddChildWithIsKernel(bool isKernel, const std::optional<Bodies>& bodies,
                                                   std::uint64_t address,
                                                   const std::optional<std::string>& stateInfo,
                                                   const std::optional<std::string>& angleBracketContents) {
  // The first match wins and keeps its own bodies; those passed in are dropped. The returned
  // pointer survives later appends and sorts, since these move the owning pointers and not the
  // nodes.
  for (auto& child : children_) {
    if (child->matchesIsKernel(isKernel, bodies, address, stateInfo, angleBracketContents))
      return child.get();
  }
  children_.push_back(nodeWithParent(this, isKernel, bodies, address, stateInfo, angleBracketContents));
  return children_.back().get();
}

// Contents take precedence over bodies, and bodies over state alone. A kernel node with count 12,
// two bodies starting with read, address 0x1f and no state gives "*12 read (x2) [0x1f] ((null))".
std::string HvTreeNode::debugDescription() const {
  const char* mark = isKernel_ ? "*" : " ";
  char buffer[64];
  std::string text = mark;
  std::snprintf(buffer, sizeof buffer, "%" PRId64, count_);
  text += buffer;
  if (angleBracketContents_)
    return text + " " + *angleBracketContents_ + " (" + stateInfo_.value_or("(null)") + ")";
  if (bodies_) {
    // At most 47 characters with 64-bit values, so the buffer suffices; the body, of unbounded
    // length, is appended as a string instead.
    std::snprintf(buffer, sizeof buffer, " (x%zu) [0x%" PRIx64 "] (", bodies_->size(), address_);
    return text + " " + (bodies_->empty() ? std::string() : bodies_->front()) + buffer +
           stateInfo_.value_or("(null)") + ")";
  }
  return text + " (" + stateInfo_.value_or("(null)") + ")";
}

bool CompareNodesByCountDescending(const std::unique_ptr<HvTreeNode>& a,
                                   const std::unique_ptr<HvTreeNode>& b) {
  // A null entry counts as 0. The comparison must stay strict, as std::stable_sort requires equal
  // elements to compare false both ways.
  return (a ? a->count() : 0) > (b ? b->count() : 0);
}

void SortNodesByCountDescending(HvTreeNode::Children& nodes) {
  std::stable_sort(nodes.begin(), nodes.end(), CompareNodesByCountDescending);
}

}  // namespace textreport

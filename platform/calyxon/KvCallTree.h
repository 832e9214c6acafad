// The call trees of a report: the stacks of one thread (or one process) merged
// into a tree, either by sample count (heavy: a frame seen under the same
// callers is one node whatever the time) or in time order (timeline: a node
// covers one unbroken run of consecutive samples, and the innermost node of a
// stack also carries the thread's state in that run).
//
// A tree is built by one report on one thread and owns its nodes. Kernel
// symbol names are borrowed from the sample store's stacks, so the store must
// outlive the tree.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

// One frame of a stack as the tree keys it. A return address is a frame that
// called the next one (every frame of a user or kernel stack but its
// innermost); symbolication looks such a frame up one byte earlier.
struct KvCallTreeFrame {
  std::uint64_t address = 0;
  bool isKernel = false;
  bool isReturnAddress = false;
  // Kernel frames: the symbol and offset the capture read beside the address,
  // if any; printed where no image gives a symbol (the kernel hid its
  // addresses, or the running kernel is not the one sampled).
  const std::string* kernelSymbol = nullptr;
  std::uint64_t kernelSymbolOffset = 0;
  // Frames are the same frame by address and kind alone.
  friend bool operator==(const KvCallTreeFrame& a, const KvCallTreeFrame& b) {
    return a.address == b.address && a.isKernel == b.isKernel;
  }
};

// No state on a node (heavy trees, and inner timeline nodes).
inline constexpr int kKvCallTreeNoState = -1;

struct KvCallTreeNode {
  KvCallTreeFrame frame;
  // Set for a node that stands for something other than a frame: a leaf for
  // a sample without any stack, or a label above the stacks of the samples
  // it stands for (the power source of microkestroms).
  std::string nonFrameText;
  int state = kKvCallTreeNoState;
  std::uint64_t count = 0;
  // Display sample indexes (1-based) of the first and last sample counted.
  std::uint64_t firstIndex = 0;
  std::uint64_t lastIndex = 0;
  std::vector<std::unique_ptr<KvCallTreeNode>> children;

  bool isFrame() const { return nonFrameText.empty(); }
};

class KvCallTree {
 public:
  // Stacks are given outermost frame first. An empty stack becomes a leaf
  // with nonFrameText (which must then not be empty). A rootText puts the
  // stack under a label node of that text (none when empty).
  //
  // Heavy: adds weight samples of this stack; children keep the order in which
  // they were first seen until sortHeaviestFirst.
  void addHeavy(std::span<const KvCallTreeFrame> frames, const std::string& nonFrameText,
                std::uint64_t weight, std::uint64_t displayIndex,
                const std::string& rootText = std::string());
  // Timeline: adds one sample at displayIndex. Samples must come in
  // ascending index order; several stacks at one index (a process's threads)
  // may share nodes. A node is continued only when it is the latest child of
  // its parent and was last counted at this index or the one before, so for
  // a single thread count and range always agree.
  void addTimeline(std::span<const KvCallTreeFrame> frames, const std::string& nonFrameText, int leafState,
                   std::uint64_t displayIndex, const std::string& rootText = std::string());
  // Orders siblings by count, heaviest first; equal counts keep the order in
  // which they were first seen. Ends heavy adding: the look-up it needs is
  // freed, and adding a heavy stack afterwards is a broken invariant.
  void sortHeaviestFirst();

  const std::vector<std::unique_ptr<KvCallTreeNode>>& roots() const { return roots_; }
  bool empty() const { return roots_.empty(); }
  // The largest count of any node (the heaviest root's).
  std::uint64_t maxCount() const;
  std::uint64_t totalCount() const { return total_; }

 private:
  struct Key {
    std::uint64_t address;
    bool isKernel;
    int state;
    const KvCallTreeNode* parent;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept {
      std::uint64_t h = key.address * 0x9E3779B97F4A7C15ull;
      h ^= reinterpret_cast<std::uintptr_t>(key.parent) + 0x7F4A7C15ull + (h << 6) + (h >> 2);
      h ^= static_cast<std::uint64_t>(key.state + 2) * 31 + (key.isKernel ? 17 : 0);
      return static_cast<std::size_t>(h);
    }
  };

  KvCallTreeNode* heavyChild(KvCallTreeNode* parent, const KvCallTreeFrame& frame,
                             const std::string& nonFrameText);

  std::vector<std::unique_ptr<KvCallTreeNode>> roots_;
  // Heavy look-up of a frame among one parent's children (nullptr parent: the
  // roots); non-frame leaves are few and found by a scan.
  std::unordered_map<Key, KvCallTreeNode*, KeyHash> heavyIndex_;
  bool sorted_ = false;
  std::uint64_t total_ = 0;
};

// Joins a user stack cut short by the unwinder (innermost first) to the
// previous sample's complete stack of the same thread (innermost first) when
// their tails agree: the outer half of the short stack's frames (at most 8)
// must appear in the previous stack in the same order. The earliest such place
// (nearest the innermost frame) is taken, and the previous stack's frames
// outward of it are appended. Nothing when the tails do not agree.
bool KvPatchTruncatedStack(std::span<const std::uint64_t> truncated, std::span<const std::uint64_t> previous,
                           std::vector<std::uint64_t>& patched);

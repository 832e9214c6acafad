// Symbols for the frames of a text report. Most reports are symbolicated as
// they are printed: a pass over the file reads only the image lists, and each
// frame line has its instruction symbolicated when it first asks. When
// binaries search different places depending on the processes their frames
// appear in, one pass over the whole file first gathers, per image, the
// offsets its frames point at and has exactly those instructions
// symbolicated. Either way every frame line gets its bodies (one per
// function at the instruction, several when functions were inlined), or
// keeps its own text when symbols add nothing.
//
// Runs on the parser's thread; what the pass leaves behind is the symbols
// held by the process's binary objects (KvBinary gives one object per UUID).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "textreport/HvLoadInfo.h"
#include "textreport/LineGrammar.h"
#include "textreport/LineReader.h"

namespace textreport {

inline constexpr unsigned kSymbolicationOptions = 0x274;
inline constexpr unsigned kSymbolicationOptionsWithVexons = 0x27c;  // also searches debug-symbol bundles

// Reads the file from the reader's position to its end (the position is kept)
// and symbolicates the instruction each frame line prints: the one it points
// at, or the one before it for a return address (decided, as printing does,
// by the next frame line's depth in the tree's layout). Never fails the
// parse; images without symbols keep their frames' text. The image lists it
// reads are kept in sections for the printing pass.
void SymbolicateFramesInFile(LineReader& reader, LineMatcher& frameMatcher, LineMatcher& sectionMatcher,
                             bool condensed, int initialIndent, int incrementalIndent,
                             bool useVexonForUUIDForEverything,
                             const std::vector<std::string>& findVexonsForIDs, LoadInfoSections& sections);

// The image lists alone, from the reader's position to its end (the position
// is kept), kept in sections for the printing pass: every binary then knows
// all the places the report gives for its file before its first frame asks
// for symbols, as after the pass above.
void ReadImageListsInFile(LineReader& reader, LineMatcher& sectionMatcher, bool condensed,
                          LoadInfoSections& sections);

// What symbols give the frames at one instruction of an image, found once
// per parse: most frames of a report repeat a few thousand instructions.
class FrameSymbols {
 public:
  enum class Kind : std::uint8_t { kFound, kNoSegment, kNoInstruction };
  struct Answer {
    Kind kind = Kind::kFound;
    std::shared_ptr<KvInstruction> instruction;  // none without a symbols pass
    std::size_t numSymbols = 0;
    bool hasSourceInfo = false;
  };
  struct Entry {
    Answer answer;
    // Whether the answer has been through symbolication on demand.
    bool symbolicated = false;
    // The bodies last printed for it, and the image label they carry.
    std::string label;
    std::optional<std::vector<std::string>> bodies;
  };

  FrameSymbols() = default;
  FrameSymbols(const FrameSymbols&) = delete;
  FrameSymbols& operator=(const FrameSymbols&) = delete;
  ~FrameSymbols();

  // From now on no symbols pass runs first: each instruction is symbolicated
  // when a frame first asks for it, in a binary whose symbol owner was made
  // with these options on its first frame and is freed when this goes. The
  // answers are the pass's: an instruction's symbols do not depend on which
  // other instructions are looked up.
  void symbolicateOnDemand(unsigned options);

  // Looked up in the image's symbols on first use (a symbols pass ran, or
  // symbolicateOnDemand was called). lineNamesFunction: the frame line
  // gives its function's name or source file, so an owner that knows only
  // names (the kernel's symbol table) is not asked; its answer could not
  // change the line.
  Entry& lookUp(const HvLoadInfo& loadInfo, std::uint64_t offset, bool isReturnAddress,
                bool lineNamesFunction = false);
  static Answer find(const HvLoadInfo& loadInfo, std::uint64_t offset, bool isReturnAddress,
                     bool lookUpSymbols);
  static std::string Label(const HvLoadInfo& loadInfo);
  static void AppendLabel(const HvLoadInfo& loadInfo, std::string& out);
  // One body per symbol of the instruction, or the image's label alone.
  static std::vector<std::string> MakeBodies(const std::string& label, const Answer& answer,
                                             std::uint64_t offset, bool isReturnAddress);
  // The entry's bodies under the image's label as it is now, made again only
  // when the label is not the one they were made with.
  const std::vector<std::string>& bodies(Entry& entry, const HvLoadInfo& loadInfo, std::uint64_t offset,
                                         bool isReturnAddress);

 private:
  // Binaries live as long as the process, so their addresses can be keys.
  struct Key {
    const KvBinary* binary;
    std::string segment;
    std::uint64_t offset;
    bool isReturnAddress;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const {
      return std::hash<const void*>()(key.binary) ^ std::hash<std::string>()(key.segment) ^
             (std::hash<std::uint64_t>()(key.offset) * 31 + (key.isReturnAddress ? 1 : 0));
    }
  };
  // A binary's symbol owner as this parse knows it.
  struct Owner {
    bool made = false;       // it could be made, asked once per binary
    bool namesOnly = false;  // it knows names only (the kernel's table)
    bool isOpen = false;     // its files and debug data are held
    std::list<KvBinary*>::iterator inOpenOwners;
  };
  // Debug data of this many binaries at most is held at once, so a parse's
  // memory does not grow with every binary a whole-machine report names;
  // most of them appear in a few processes only, while the few that most
  // frames fall in stay open (a two-minute whole-machine timeline opens
  // none of its binaries twice).
  static constexpr std::size_t kMaxOpenOwners = 8;

  // Whether a binary's symbol owner could be made, asked once per binary.
  bool prepare(KvBinary& binary);
  // The owner is about to be asked: made again when it was closed, and the
  // least recently used one closed when too many are open.
  void use(KvBinary& binary, Owner& owner);
  // The binary's owner, just made, counts as the most recently used open
  // one; the least recently used is closed when too many are open.
  void markOpen(KvBinary& binary, Owner& owner);
  bool needsSymbolication(const HvLoadInfo& loadInfo, const Answer& answer, bool lineNamesFunction) const;
  void symbolicate(const HvLoadInfo& loadInfo, Answer& answer);

  std::unordered_map<Key, Entry, KeyHash> entries_;
  std::optional<unsigned> onDemandOptions_;
  std::unordered_map<KvBinary*, Owner> owners_;
  std::list<KvBinary*> openOwners_;  // most recently used first
  std::set<std::pair<const KvBinary*, std::string>> missingSegments_;
  std::string label_;  // the last label asked for, its storage kept
};

// The bodies of one frame line (the frame pattern's match): never empty, no
// body empty. Without lookUpSymbols (no symbolication pass ran) instructions
// count as having no symbols and none is made, so printing a report keeps no
// per-offset state. symbols, when given, keeps what the image's symbols gave
// for the next frame of the same instruction.
std::vector<std::string> CopyFrameBodies(const LineMatcher& match, const HvLoadInfo* loadInfo,
                                         std::uint64_t offset, bool isReturnAddress, bool textOnly,
                                         bool lookUpSymbols, FrameSymbols* symbols = nullptr);
// The same into bodies, whose strings keep their storage from one frame line
// to the next.
void CopyFrameBodiesInto(const LineMatcher& match, const HvLoadInfo* loadInfo, std::uint64_t offset,
                         bool isReturnAddress, bool textOnly, bool lookUpSymbols, FrameSymbols* symbols,
                         std::vector<std::string>& bodies);

// "name + 12 (file.c:40,7 in tool + 4096)"; kNone leaves an offset out.
std::string FormatFrameBody(const std::optional<std::string>& symbolName, std::uint64_t offsetIntoSymbol,
                            const std::optional<std::string>& sourceFile, std::uint32_t sourceLine,
                            std::uint32_t sourceColumn, const std::optional<std::string>& imageLabel,
                            std::uint64_t offsetIntoImage);

}  // namespace textreport

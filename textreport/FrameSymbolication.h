// Symbols for the frames of a text report: one pass over the whole file
// gathers, per image, the offsets its frames point at and has exactly those
// instructions symbolicated; while printing, every frame line then gets its
// bodies (one per function at the instruction, several when functions were
// inlined), or keeps its own text when symbols add nothing.
//
// Runs on the parser's thread; what the pass leaves behind is the symbols
// held by the process's binary objects (KvBinary gives one object per UUID).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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

// The bodies of one frame line (the frame pattern's match): never empty, no
// body empty. Without lookUpSymbols (no symbolication pass ran) instructions
// count as having no symbols and none is made, so printing a report keeps no
// per-offset state.
std::vector<std::string> CopyFrameBodies(const LineMatcher& match, const HvLoadInfo* loadInfo,
                                         std::uint64_t offset, bool isReturnAddress, bool textOnly,
                                         bool lookUpSymbols);

// The body the line itself gives.
std::string CopyFrameBodyFromMatch(const LineMatcher& match, const std::optional<std::string>& symbolName,
                                   const std::optional<std::string>& sourcePath,
                                   const std::optional<std::string>& imageLabel);

// "name + 12 (file.c:40,7 in tool + 4096)"; kNone leaves an offset out.
std::string FormatFrameBody(const std::optional<std::string>& symbolName, std::uint64_t offsetIntoSymbol,
                            const std::optional<std::string>& sourceFile, std::uint32_t sourceLine,
                            std::uint32_t sourceColumn, const std::optional<std::string>& imageLabel,
                            std::uint64_t offsetIntoImage);

}  // namespace textreport

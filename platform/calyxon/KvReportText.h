// The writers of a report model: the text report, whose every line the text
// report reader can take apart again, and the same content as JSON.
//
// Text layout. A header of "Key: value" lines whose first line is
// "Report Version:"; then one section per process: its "Process:" line and
// facts, one call tree per thread (or one per process), each tree followed by
// an empty line, and exactly one "Binary Images:" line followed by the image
// lines and an empty line; then a footer. Call-tree lines are indented 2
// blanks at depth 0 and 2 more per level, a kernel frame's "*" standing in the
// last column of its indentation, and have a count column wider than the
// tree's largest count. A frame line reads
//   COUNT SYMBOL + OFF (FILE:LINE,COL in IMAGE + OFF) [0xADDR]
// with " (STATE) START-END" after it in timeline reports only; a frame whose
// instruction lies in inlined functions prints one line per function at the
// same address, each a level deeper. Images are listed once per ELF file at
// its lowest mapped address, in ascending order, and frame offsets into an
// image count from that start. Outside text is passed through
// KvReportSafeText, so nothing but the printer writes the image-list marker.
//
// Both writers only write; stream errors are the caller's to look at.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/calyxon/KvReportModel.h"
#include "platform/calyxon/KvSamplePrintOptions.h"
#include "platform/calyxon/KvSampleStore.h"
#include "platform/calyxon/KvUuid.h"

// What the printer adds to the model for the header.
struct KvReportExtras {
  std::optional<std::string> headerNote;
  std::optional<KvUuid> incidentUUID;
  bool shareWithAppDevs = false;
  // The store's binary format, carried by a JSON report as its last
  // top-level member (kKvBinaryFormatJsonMember, base64); empty for none.
  // The text writer ignores it: a text report has the block appended after it.
  std::span<const std::uint8_t> binaryFormat;
};

void KvReportWriteText(std::FILE* stream, const KvReport& report, const KvSampleStore& store,
                       const KvSamplePrintOptions& options, const KvReportExtras& extras);
void KvReportWriteJson(std::FILE* stream, const KvReport& report, const KvSampleStore& store,
                       const KvSamplePrintOptions& options, const KvReportExtras& extras);

// The bodies of one frame, one per symbol (several for inlined functions),
// e.g. "main + 12 (worker.c:40,7 in tool + 4096)", "??? (tool + 4096)" or
// "???".
std::vector<std::string> KvReportFrameBodies(const KvReportProcess& process, const KvCallTreeFrame& frame);

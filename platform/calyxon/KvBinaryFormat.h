// The binary report format: a whole sample store, appended after the text of
// a report so that the report can be printed again later with other options.
//
// Layout: a 40-byte header, then the payload compressed with zlib.
//   offset 0   8 bytes  start marker FF C1 48 56 4B 42 46 FE (not valid UTF-8,
//                       so no UTF-8 text before it can hold it by accident)
//   offset 8   u32      format version (kKvBinaryFormatVersion)
//   offset 12  u32      header size (40)
//   offset 16  u64      compressed payload size
//   offset 24  u64      uncompressed payload size
//   offset 32  u32      CRC-32 of the compressed payload
//   offset 36  u32      CRC-32 of bytes 0..35
// All little-endian. The payload is the store's model (properties, sample
// time stamps, HID events, occasional data, kernel images, a table of
// distinct stacks, wait-channel strings, tasks with images, task states and
// threads with their state records), in LEB128 varints, length-prefixed
// strings and IEEE doubles.
//
// A JSON report has no room after its closing brace, so it carries the block
// base64-encoded in its top-level member kKvBinaryFormatJsonMember instead;
// ReadFile finds it there when no block follows text.
//
// A reader treats the file as hostile: every length and count is checked
// against what remains, the inflated size is capped, and a candidate whose
// marker, version, sizes, checksums or content fail is skipped and the scan
// goes on after its marker.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "platform/sys/Status.h"

class KvSampleStore;

// Version 2 adds which facts of a thread state are unknown; version 1 is
// still read (all its facts known).
inline constexpr std::uint32_t kKvBinaryFormatVersion = 2;
inline constexpr std::uint32_t kKvBinaryFormatOldestVersion = 1;
inline constexpr std::size_t kKvBinaryFormatHeaderSize = 40;
inline constexpr std::uint8_t kKvBinaryFormatMarker[8] = {0xFF, 0xC1, 0x48, 0x56, 0x4B, 0x42, 0x46, 0xFE};
// No payload inflates beyond this; a header that claims more is refused, and
// a store that would need more is not saved. A decoded store takes less than
// ten times its payload in memory, so this also bounds what a hostile
// file can make the reader allocate.
inline constexpr std::uint64_t kKvBinaryFormatMaxPayload = 512ull << 20;
inline constexpr const char* kKvBinaryFormatJsonMember = "binaryFormat";

// What a report file gave: a store, or why a file that should hold one does
// not. No store with an ok status: the file holds no binary format at all
// (not this reader's file).
struct KvBinaryFormatRead {
  std::shared_ptr<KvSampleStore> store;
  Status status;
};

class KvBinaryFormat {
 public:
  // The store as one header-and-payload block. Empty when compression fails
  // or the payload would exceed kKvBinaryFormatMaxPayload.
  static std::vector<std::uint8_t> Encode(const KvSampleStore& store);
  // Appends Encode(store) to the stream and flushes it; false on any failure.
  static bool WriteToStream(const KvSampleStore& store, std::FILE* stream);
  // The store of the last intact block in the bytes (blocks are searched by
  // their marker; a block found is skipped whole, so markers inside it are not
  // taken for blocks of their own). None when no block is intact.
  static std::shared_ptr<KvSampleStore> Scan(std::span<const std::uint8_t> bytes);
  // The store of the block that begins exactly at the start of the bytes, and
  // its length; none when it is not intact.
  static std::shared_ptr<KvSampleStore> DecodeBlock(std::span<const std::uint8_t> bytes, std::size_t* length);
  // The store carried by a JSON report's binaryFormat member, which must hold
  // exactly one intact block. Fails (EBADMSG; ENODATA for a report without
  // the member, as -noBinary writes it) with the fault as the subject: text
  // that is no JSON object (a truncated report among them), a member that is
  // no string, too long for any block, not canonical base64, or not a block.
  static KvBinaryFormatRead DecodeJsonReport(std::string_view text);
  // The report file at path: the last intact block after its text, else, for
  // a file whose first non-blank character is "{", the block of its JSON
  // document. A file that cannot be read, is no regular file or is larger
  // than any report gives no store and an ok status, like one without a
  // block; only a JSON report with a faulty member gives an error.
  static KvBinaryFormatRead ReadFile(const char* path);

 private:
  // The payload's records, each listed once for writing and reading.
  struct Layout;
  // Hands the payload to the sink in pieces, in order.
  static void EncodePayload(const KvSampleStore& store,
                            const std::function<void(std::span<const std::uint8_t>)>& sink);
};

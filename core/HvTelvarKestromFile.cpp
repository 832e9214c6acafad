#include "core/HvTelvarKestromFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "core/GlobalPreferences.h"
#include "core/Log.h"
#include "core/RuntimeHelpers.h"
#include "platform/kestrom/Telvar.h"
#include "platform/sys/ScopedFd.h"

namespace {

constexpr std::size_t kItemHeaderSize = 16;

std::uint32_t ReadLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Reads up to size bytes from the start; a file that shrinks meanwhile gives
// fewer. False with errno on a read error.
bool ReadWhole(int fd, std::uint64_t size, std::vector<std::uint8_t>& out) {
  out.resize(size);
  std::uint64_t done = 0;
  while (done < size) {
    ssize_t n = pread(fd, out.data() + done, size - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    done += static_cast<std::uint64_t>(n);
  }
  out.resize(done);
  return true;
}

// The length of the whole containers the file begins with. A file cut in
// the middle of a capture (a full disk, a copy cut short) keeps every whole
// one before the damage, with one warning; one without any is refused.
std::optional<std::size_t> WholeContainers(const char* path, const std::vector<std::uint8_t>& bytes) {
  std::size_t offset = 0;
  std::size_t count = 0;
  while (offset < bytes.size()) {
    std::size_t consumed = 0;
    StatusOr<telvar::Kestrom> kestrom =
        telvar::DecodeKestrom(bytes.data() + offset, bytes.size() - offset, &consumed);
    if (!kestrom) {
      if (count == 0) {
        Log(LogLevel::kError, "Unable to read kestroms from %s: container at offset 0: %s", path,
            kestrom.status().subject().c_str());
        return std::nullopt;
      }
      Log(LogLevel::kError,
          "WARNING reading kestroms from %s: the container at offset %zu is damaged (%s); reporting the %zu "
          "whole ones before it and dropping the last %zu bytes",
          path, offset, kestrom.status().subject().c_str(), count, bytes.size() - offset);
      return offset;
    }
    ++count;
    offset += consumed;
  }
  return offset;
}

}  // namespace

void HvApplyReaderGatheringOptions(KvSampleStore& store, const char* audioMessage) {
  std::uint64_t options = store.dataGatheringOptions();
  if (global_preferences.avoid_affecting_audio() && AudioIsActive()) {
    Log(LogLevel::kDefault, "%s", audioMessage);
    options &= ~kKvInspectLiveProcesses;
  }
  if (!global_preferences.symbolicate()) {
    options &= ~kKvSymbolicationOptions;
  } else if (global_preferences.no_tessium()) {
    options &= ~kKvBulkSymbolication;
  }
  store.setDataGatheringOptions(options);
}

std::shared_ptr<KvSampleStore> HvTelvarKestromFile::sampleStoreForFile(const char* path) {
  // Non-blocking, so a FIFO or device put in the file's place cannot hang us.
  ScopedFd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    int error = errno;
    Log(LogLevel::kError, "Unable to open %s: %d (%s)", path, error, strerror(error));
    return nullptr;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) {
    int error = errno;
    Log(LogLevel::kError, "Unable to stat %s: %d (%s)", path, error, strerror(error));
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    Log(LogLevel::kError, "%s isn't a regular file", path);
    return nullptr;
  }
  long long fileSize = static_cast<long long>(st.st_size);
  if (st.st_size < static_cast<off_t>(kItemHeaderSize)) {
    Log(LogLevel::kError, "%s isn't big enough for a telvar header (only %lld bytes)", path, fileSize);
    return nullptr;
  }
  if (static_cast<std::uint64_t>(st.st_size) > kTelvarKestromFileMaxSize) {
    Log(LogLevel::kError, "%s is too large to read as a kestrom file (%lld bytes)", path, fileSize);
    return nullptr;
  }
  // The file is read, not mapped: a file cut or rewritten under a mapping
  // would fault the reader. Its first item is looked at first, so a large
  // file of another kind is never read whole.
  std::vector<std::uint8_t> bytes;
  if (!ReadWhole(fd.get(), kItemHeaderSize, bytes)) {
    int error = errno;
    Log(LogLevel::kError, "Unable to read %s: %d (%s)", path, error, strerror(error));
    return nullptr;
  }
  if (bytes.size() < kItemHeaderSize || ReadLe32(bytes.data() + 4) > st.st_size - kItemHeaderSize) {
    Log(LogLevel::kDebug, "Not a telvar file: telvar in %s not valid (file length %lld)", path, fileSize);
    return nullptr;
  }
  std::uint32_t type = ReadLe32(bytes.data());
  if (type != kTelvarKestromContainerType) {
    Log(LogLevel::kError, "%s isn't a telvar kestrom file (header type %#x)", path, type);
    return nullptr;
  }
  if (!ReadWhole(fd.get(), static_cast<std::uint64_t>(st.st_size), bytes)) {
    int error = errno;
    Log(LogLevel::kError, "Unable to read %s: %d (%s)", path, error, strerror(error));
    return nullptr;
  }
  fd.reset();
  std::optional<std::size_t> whole = WholeContainers(path, bytes);
  if (!whole) return nullptr;
  bytes.resize(*whole);

  std::shared_ptr<KvSampleStore> store = KvSampleStore::createForFileParsing();
  HvApplyReaderGatheringOptions(*store,
                                "Avoiding inspecting live processes for kestrom file due to audio running");
  Status added = store->addTelvarKestroms(bytes, true);
  if (!added.ok()) {
    Log(LogLevel::kError, "Unable to read kestroms from %s: %s", path, added.describe().c_str());
    return nullptr;
  }
  store->postprocess();
  return store;
}

#include "platform/calyxon/KvBinaryKernel.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "platform/calyxon/KvSymbolication.h"
#include "platform/kestrom/ElfFiles.h"
#include "platform/sys/TextFile.h"

namespace {

// Whole system tables (kallsyms runs to megabytes); empty when unreadable.
std::string ReadWholeFile(const std::string& path) {
  return sys::ReadTextFile(path, std::size_t{1} << 30).value_or(std::string());
}

// The UUID of the build-id in a file of raw notes; nothing when there is none.
std::optional<KvUuid> UuidOfNotesFile(const std::string& path) {
  const std::string notes = ReadWholeFile(path);
  std::optional<kestrom::BuildId> id = kestrom::BuildIdInNotes(notes.data(), notes.size());
  if (!id) return std::nullopt;
  return KvUuid::FromBuildId(id->data(), id->size());
}

std::optional<std::uint64_t> ParseHex(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  if (text.empty() || text.size() > 16) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return std::nullopt;
    value = value << 4 | static_cast<std::uint64_t>(digit);
  }
  return value;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

struct KernelState {
  std::vector<KvKernelImage> images;
  std::vector<KvKallsym> symbols;  // ascending by address
};

std::mutex gKernelMutex;
std::shared_ptr<const KernelState> gKernelState;

std::shared_ptr<const KernelState> ReadKernelState() {
  auto state = std::make_shared<KernelState>();
  state->symbols = KvParseKallsyms(ReadWholeFile("/proc/kallsyms"));
  auto kernelUuid = UuidOfNotesFile("/sys/kernel/notes");
  if (!kernelUuid) return state;

  std::optional<std::uint64_t> text, etext, lastCore;
  for (const KvKallsym& symbol : state->symbols) {
    if (!symbol.module.empty() || symbol.address == 0) continue;
    if (symbol.name == "_text") text = symbol.address;
    if (symbol.name == "_etext") etext = symbol.address;
    lastCore = symbol.address;
  }
  if (!text) return state;  // addresses hidden from this process
  state->images.push_back(KvKernelImage{kKvKernelImageName, *kernelUuid, *text,
                                        etext && *etext > *text ? *etext : *lastCore + 1, false});

  const std::string modules = ReadWholeFile("/proc/modules");
  std::size_t pos = 0;
  while (pos < modules.size()) {
    std::size_t end = modules.find('\n', pos);
    if (end == std::string::npos) end = modules.size();
    auto fields = Fields(std::string_view(modules).substr(pos, end - pos));
    pos = end + 1;
    if (fields.size() < 6) continue;
    const std::string name(fields[0]);
    if (name.find('/') != std::string::npos || name == "." || name == "..") continue;
    auto base = ParseHex(fields[5]);
    std::uint64_t size = std::strtoull(std::string(fields[1]).c_str(), nullptr, 10);
    if (!base || *base == 0 || size == 0) continue;
    auto uuid = UuidOfNotesFile("/sys/module/" + name + "/notes/.note.gnu.build-id");
    if (!uuid) continue;
    state->images.push_back(KvKernelImage{name, *uuid, *base, *base + size, true});
  }
  std::sort(state->images.begin(), state->images.end(),
            [](const KvKernelImage& a, const KvKernelImage& b) { return a.startAddress < b.startAddress; });
  return state;
}

std::shared_ptr<const KernelState> KernelStateNow() {
  std::lock_guard<std::mutex> lock(gKernelMutex);
  if (!gKernelState) gKernelState = ReadKernelState();
  return gKernelState;
}

class KernelSymbolOwner final : public KvSymbolOwner {
 public:
  KernelSymbolOwner(KvKernelImage image, std::vector<std::pair<std::uint64_t, std::string>> symbols)
      : image_(std::move(image)), symbols_(std::move(symbols)) {}

  std::uint64_t baseAddress() const override { return image_.startAddress; }
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> sections() const override { return {}; }

  std::vector<KvResolvedSymbol> symbolsAt(std::uint64_t address) override {
    if (address < image_.startAddress || address >= image_.endAddress) return {};
    auto it = std::upper_bound(symbols_.begin(), symbols_.end(), address,
                               [](std::uint64_t a, const auto& symbol) { return a < symbol.first; });
    if (it == symbols_.begin()) return {};
    --it;
    return {KvResolvedSymbol{it->second, it->first, std::nullopt}};
  }

 private:
  KvKernelImage image_;
  std::vector<std::pair<std::uint64_t, std::string>> symbols_;
};

}  // namespace

std::vector<KvKallsym> KvParseKallsyms(std::string_view text) {
  // About 100,000 lines on a typical kernel: scanned in place, without a
  // field list per line.
  std::vector<KvKallsym> out;
  out.reserve(text.size() / 48);
  auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    std::string_view field[4];
    std::size_t count = 0, i = 0;
    while (count < 4 && i < line.size()) {
      while (i < line.size() && isBlank(line[i])) ++i;
      const std::size_t from = i;
      while (i < line.size() && !isBlank(line[i])) ++i;
      if (i > from) field[count++] = line.substr(from, i - from);
    }
    if (count < 3 || field[1].size() != 1) continue;
    const char type = field[1][0];
    if (type != 't' && type != 'T' && type != 'w' && type != 'W') continue;
    auto address = ParseHex(field[0]);
    if (!address) continue;
    KvKallsym symbol;
    symbol.address = *address;
    symbol.name = std::string(field[2]);
    if (count == 4 && field[3].size() >= 2 && field[3].front() == '[' && field[3].back() == ']') {
      symbol.module = std::string(field[3].substr(1, field[3].size() - 2));
    }
    out.push_back(std::move(symbol));
  }
  auto byAddress = [](const KvKallsym& a, const KvKallsym& b) { return a.address < b.address; };
  if (!std::is_sorted(out.begin(), out.end(), byAddress)) std::stable_sort(out.begin(), out.end(), byAddress);
  return out;
}

std::vector<KvKernelImage> KvRunningKernelImages() {
  return KernelStateNow()->images;
}

void KvForgetRunningKernelImages() {
  std::lock_guard<std::mutex> lock(gKernelMutex);
  gKernelState.reset();
}

std::unique_ptr<KvSymbolOwner> KvMakeKernelSymbolOwner(const KvUuid& uuid) {
  auto state = KernelStateNow();
  for (const KvKernelImage& image : state->images) {
    if (image.uuid != uuid) continue;
    const std::string module = image.isModule ? image.name : std::string();
    std::vector<std::pair<std::uint64_t, std::string>> symbols;
    for (const KvKallsym& symbol : state->symbols) {
      if (symbol.module == module && symbol.address >= image.startAddress &&
          symbol.address < image.endAddress) {
        symbols.emplace_back(symbol.address, symbol.name);
      }
    }
    return std::make_unique<KernelSymbolOwner>(image, std::move(symbols));
  }
  return nullptr;
}

#include "platform/calyxon/KvBinaryKernel.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "platform/calyxon/KvSymbolication.h"
#include "platform/kestrom/ElfFiles.h"
#include "platform/sys/TextFile.h"

namespace {

// A whole small system file (notes, /proc/modules); empty when unreadable.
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

// One text symbol (types t, T, w, W) of a kallsyms line.
struct KallsymsLine {
  std::uint64_t address = 0;
  std::string_view name;
  std::string_view module;  // empty for the kernel itself
};

std::optional<KallsymsLine> ParseKallsymsLine(std::string_view line) {
  auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  std::string_view field[4];
  std::size_t count = 0, i = 0;
  while (count < 4 && i < line.size()) {
    while (i < line.size() && isBlank(line[i])) ++i;
    const std::size_t from = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    if (i > from) field[count++] = line.substr(from, i - from);
  }
  if (count < 3 || field[1].size() != 1) return std::nullopt;
  const char type = field[1][0];
  if (type != 't' && type != 'T' && type != 'w' && type != 'W') return std::nullopt;
  auto address = ParseHex(field[0]);
  if (!address) return std::nullopt;
  KallsymsLine symbol{*address, field[2], {}};
  if (count == 4 && field[3].size() >= 2 && field[3].front() == '[' && field[3].back() == ']') {
    symbol.module = field[3].substr(1, field[3].size() - 2);
  }
  return symbol;
}

// Each line of a kallsyms file, read a piece at a time (the whole text runs
// to megabytes), until fn returns false; none when the file is unreadable.
template <typename Fn>
void ForEachKallsymsLine(const char* path, Fn&& fn) {
  std::ifstream in;
  std::vector<char> buffer(std::size_t{1} << 16);
  in.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  in.open(path);
  std::string line;
  while (in && std::getline(in, line)) {
    if (!fn(std::string_view(line))) return;
  }
}

// The text symbols of kallsyms, ascending by address, kept compact: a kernel
// has a hundred thousand of them and a report looks up a few hundred, so the
// names sit back to back in one string and each module's name is held once,
// rather than two strings per symbol (which made the table most of a
// regeneration's memory).
class KallsymsTable {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // One line of kallsyms text; anything but a well-formed text symbol is
  // skipped.
  void addLine(std::string_view line) {
    std::optional<KallsymsLine> symbol = ParseKallsymsLine(line);
    if (!symbol) return;
    const std::string_view name = symbol->name;
    // (No kernel comes near these bounds; a line past them is not one it printed.)
    if (name.size() > UINT16_MAX || names_.size() > UINT32_MAX - name.size()) return;
    const std::size_t moduleIndex = intern(symbol->module);
    if (moduleIndex > UINT16_MAX) return;
    entries_.push_back(Entry{symbol->address, static_cast<std::uint32_t>(names_.size()),
                             static_cast<std::uint16_t>(name.size()),
                             static_cast<std::uint16_t>(moduleIndex)});
    names_.append(name);
  }

  // Orders the symbols by address, those at one address as they came.
  void finish() {
    auto byAddress = [](const Entry& a, const Entry& b) { return a.address < b.address; };
    if (!std::is_sorted(entries_.begin(), entries_.end(), byAddress))
      std::stable_sort(entries_.begin(), entries_.end(), byAddress);
    entries_.shrink_to_fit();
    names_.shrink_to_fit();
  }

  std::size_t size() const { return entries_.size(); }
  std::uint64_t address(std::size_t i) const { return entries_[i].address; }
  std::string_view name(std::size_t i) const {
    return std::string_view(names_).substr(entries_[i].nameStart, entries_[i].nameSize);
  }
  // Empty for the kernel itself.
  std::string_view module(std::size_t i) const { return modules_[entries_[i].module]; }

  // The index modules of this name carry; kNone when no symbol names it.
  std::size_t moduleIndex(std::string_view module) const {
    auto it = std::find(modules_.begin(), modules_.end(), module);
    return it == modules_.end() ? kNone : static_cast<std::size_t>(it - modules_.begin());
  }

  // The last symbol of the module at or below address and not below floor;
  // kNone when there is none.
  std::size_t lastOfModuleAtOrBelow(std::size_t module, std::uint64_t address, std::uint64_t floor) const {
    auto it = std::upper_bound(entries_.begin(), entries_.end(), address,
                               [](std::uint64_t a, const Entry& entry) { return a < entry.address; });
    while (it != entries_.begin()) {
      --it;
      if (it->address < floor) break;
      if (it->module == module) return static_cast<std::size_t>(it - entries_.begin());
    }
    return kNone;
  }

 private:
  struct Entry {
    std::uint64_t address;
    std::uint32_t nameStart;
    std::uint16_t nameSize;
    std::uint16_t module;  // into modules_
  };

  std::size_t intern(std::string_view module) {
    // A module's symbols come together, so the last one is nearly always it.
    if (!modules_.empty() && modules_[lastModule_] == module) return lastModule_;
    std::size_t index = moduleIndex(module);
    if (index == kNone) {
      index = modules_.size();
      modules_.emplace_back(module);
    }
    lastModule_ = index;
    return index;
  }

  std::string names_;
  std::vector<std::string> modules_;
  std::size_t lastModule_ = 0;
  std::vector<Entry> entries_;
};

// Empty when unreadable.
KallsymsTable ReadKallsyms(const char* path) {
  KallsymsTable table;
  ForEachKallsymsLine(path, [&](std::string_view line) {
    table.addLine(line);
    return true;
  });
  table.finish();
  return table;
}

// The address of the kernel's "_text", which the kernel prints (as it does
// every address) only to a process allowed to see it; the kernel lists it
// among its first symbols, so a name costs a few lines of the file, not all
// of it.
std::optional<std::uint64_t> KernelTextAddress(const char* path) {
  std::optional<std::uint64_t> text;
  ForEachKallsymsLine(path, [&](std::string_view line) {
    std::optional<KallsymsLine> symbol = ParseKallsymsLine(line);
    if (symbol && symbol->module.empty() && symbol->address != 0 && symbol->name == "_text")
      text = symbol->address;
    return !text;
  });
  return text;
}

// The kernel's image from its start to kernelEnd, and every loaded module
// with a build-id, in ascending start order.
std::vector<KvKernelImage> KernelAndModuleImages(const KvUuid& kernelUuid, std::uint64_t text,
                                                 std::uint64_t kernelEnd) {
  std::vector<KvKernelImage> images;
  images.push_back(KvKernelImage{kKvKernelImageName, kernelUuid, text, kernelEnd, false});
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
    images.push_back(KvKernelImage{name, *uuid, *base, *base + size, true});
  }
  std::sort(images.begin(), images.end(),
            [](const KvKernelImage& a, const KvKernelImage& b) { return a.startAddress < b.startAddress; });
  return images;
}

struct KernelState {
  std::vector<KvKernelImage> images;
  KallsymsTable symbols;
};

std::mutex gKernelMutex;
std::shared_ptr<const KernelState> gKernelState;

std::shared_ptr<const KernelState> ReadKernelState() {
  auto state = std::make_shared<KernelState>();
  state->symbols = ReadKallsyms("/proc/kallsyms");
  auto kernelUuid = UuidOfNotesFile("/sys/kernel/notes");
  if (!kernelUuid) return state;

  std::optional<std::uint64_t> text, etext, lastCore;
  const KallsymsTable& symbols = state->symbols;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    if (!symbols.module(i).empty() || symbols.address(i) == 0) continue;
    if (symbols.name(i) == "_text") text = symbols.address(i);
    if (symbols.name(i) == "_etext") etext = symbols.address(i);
    lastCore = symbols.address(i);
  }
  if (!text) return state;  // addresses hidden from this process
  state->images = KernelAndModuleImages(*kernelUuid, *text, etext && *etext > *text ? *etext : *lastCore + 1);
  return state;
}

// The images as far as a name needs them (the kernel's end unknown), for a
// report that names kernel frames without looking any up: the symbol table
// is read only for a lookup.
std::shared_ptr<const std::vector<KvKernelImage>> gKernelImageNames;

std::shared_ptr<const std::vector<KvKernelImage>> ReadKernelImageNames() {
  auto images = std::make_shared<std::vector<KvKernelImage>>();
  auto kernelUuid = UuidOfNotesFile("/sys/kernel/notes");
  if (!kernelUuid) return images;
  auto text = KernelTextAddress("/proc/kallsyms");
  if (!text) return images;
  *images = KernelAndModuleImages(*kernelUuid, *text, 0);
  return images;
}

std::shared_ptr<const KernelState> KernelStateNow() {
  std::lock_guard<std::mutex> lock(gKernelMutex);
  if (!gKernelState) gKernelState = ReadKernelState();
  return gKernelState;
}

// The image of this UUID as far as a name needs it: from the images when the
// symbol table was read, else from the short reading of the names.
std::optional<KvKernelImage> RunningKernelImage(const KvUuid& uuid) {
  std::shared_ptr<const std::vector<KvKernelImage>> names;
  std::shared_ptr<const KernelState> state;
  {
    std::lock_guard<std::mutex> lock(gKernelMutex);
    state = gKernelState;
    if (!state) {
      if (!gKernelImageNames) gKernelImageNames = ReadKernelImageNames();
      names = gKernelImageNames;
    }
  }
  for (const KvKernelImage& image : state ? state->images : *names) {
    if (image.uuid == uuid) return image;
  }
  return std::nullopt;
}

// Looks up in the shared table in place: a copy of the kernel's own symbols
// would be most of the table again. The table is read on the first lookup,
// not when the owner is made: a report whose kernel frames all carry their
// names never needs it, and reading it costs more kernel time than the rest
// of a reparse's system calls.
class KernelSymbolOwner final : public KvSymbolOwner {
 public:
  KernelSymbolOwner(KvUuid uuid, std::uint64_t startAddress) : uuid_(uuid), startAddress_(startAddress) {}

  std::uint64_t baseAddress() const override { return startAddress_; }
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> sections() const override { return {}; }
  bool givesNamesOnly() const override { return true; }

  std::vector<KvResolvedSymbol> symbolsAt(std::uint64_t address) override {
    if (!state_) bind();
    if (!image_ || address < image_->startAddress || address >= image_->endAddress) return {};
    if (module_ == KallsymsTable::kNone) return {};
    const KallsymsTable& symbols = state_->symbols;
    std::size_t i = symbols.lastOfModuleAtOrBelow(module_, address, image_->startAddress);
    if (i == KallsymsTable::kNone) return {};
    return {KvResolvedSymbol{std::string(symbols.name(i)), symbols.address(i), std::nullopt}};
  }

 private:
  // The image as the table gives it; none when the module went meanwhile.
  void bind() {
    state_ = KernelStateNow();
    for (const KvKernelImage& image : state_->images) {
      if (image.uuid != uuid_ || image.startAddress != startAddress_) continue;
      image_ = image;
      module_ = state_->symbols.moduleIndex(image.isModule ? image.name : std::string_view());
      return;
    }
  }

  const KvUuid uuid_;
  const std::uint64_t startAddress_;
  std::shared_ptr<const KernelState> state_;
  std::optional<KvKernelImage> image_;
  std::size_t module_ = KallsymsTable::kNone;
};

}  // namespace

std::vector<KvKallsym> KvParseKallsyms(std::string_view text) {
  KallsymsTable table;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    table.addLine(text.substr(pos, end - pos));
    pos = end + 1;
  }
  table.finish();
  std::vector<KvKallsym> out;
  out.reserve(table.size());
  for (std::size_t i = 0; i < table.size(); ++i)
    out.push_back(KvKallsym{table.address(i), std::string(table.name(i)), std::string(table.module(i))});
  return out;
}

std::vector<KvKernelImage> KvRunningKernelImages() {
  return KernelStateNow()->images;
}

void KvForgetRunningKernelImages() {
  std::lock_guard<std::mutex> lock(gKernelMutex);
  gKernelState.reset();
  gKernelImageNames.reset();
}

std::optional<std::string> KvRunningKernelImageName(const KvUuid& uuid) {
  std::optional<KvKernelImage> image = RunningKernelImage(uuid);
  if (!image) return std::nullopt;
  return image->name;
}

std::unique_ptr<KvSymbolOwner> KvMakeKernelSymbolOwner(const KvUuid& uuid) {
  std::optional<KvKernelImage> image = RunningKernelImage(uuid);
  if (!image) return nullptr;
  return std::make_unique<KernelSymbolOwner>(uuid, image->startAddress);
}

// Separate debug files found where the system's debuggers find them, on
// every symbolication (no debug-symbol bundles asked for): the stripped
// objects of tests/fixtures/debuglink name their file-local function only
// through their debug file. Placements under /usr/lib/debug are made in a
// private mount namespace with a tmpfs there, never on the machine.
#include <dlfcn.h>
#include <elfutils/libdwelf.h>
#include <fcntl.h>
#include <libelf.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/calyxon/KvBinary.h"
#include "platform/calyxon/KvSymbolication.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr std::uint64_t kFilesOnly = 0x274;  // symbolicate, without debug-symbol bundles
const std::string kSystemRoot = "/usr/lib/debug";

std::string FixtureFile(const std::string& name) {
  std::string path = testsupport::BuiltProgram(name);
  return path.empty() ? path : std::filesystem::canonical(path).string();
}

// The offset into the object of a return address inside its file-local
// function hv_symbols_local, from the object as the dynamic linker maps it.
std::optional<std::uint64_t> LocalFunctionOffset(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::nullopt;
  auto viaLocal = reinterpret_cast<std::uintptr_t (*)()>(dlsym(handle, "hv_symbols_via_local"));
  std::optional<std::uint64_t> offset;
  Dl_info info;
  if (viaLocal && dladdr(reinterpret_cast<void*>(viaLocal()), &info) != 0) {
    offset = viaLocal() - 1 - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  }
  dlclose(handle);
  return offset;
}

// ROOT/.build-id/xx/rest.debug for the build-id of an object; empty when it
// has none.
std::string BuildIdPlace(const std::string& root, const std::string& object) {
  elf_version(EV_CURRENT);
  int fd = ::open(object.c_str(), O_RDONLY | O_CLOEXEC);
  Elf* elf = fd >= 0 ? elf_begin(fd, ELF_C_READ, nullptr) : nullptr;
  const void* bits = nullptr;
  const ssize_t size = elf ? dwelf_elf_gnu_build_id(elf, &bits) : -1;
  std::string hex;
  for (ssize_t i = 0; i < size; ++i) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", static_cast<const unsigned char*>(bits)[i]);
    hex += digits;
  }
  if (elf) elf_end(elf);
  if (fd >= 0) ::close(fd);
  if (hex.size() < 4) return {};
  return root + "/.build-id/" + hex.substr(0, 2) + "/" + hex.substr(2) + ".debug";
}

TEST(KvDebugFiles, DebugLinkPlacesInTheirOrder) {
  struct Case {
    const char* what;
    std::string mainPath;
    std::vector<std::string> roots;
    std::vector<std::string> places;
  } cases[] = {
      {"beside, its .debug folder, each root with the file's directory",
       "/usr/lib/x86_64-linux-gnu/libz.so.1",
       {"/usr/lib/debug", "/opt/syms"},
       {"/usr/lib/x86_64-linux-gnu/libz.so.1.debug", "/usr/lib/x86_64-linux-gnu/.debug/libz.so.1.debug",
        "/usr/lib/debug/usr/lib/x86_64-linux-gnu/libz.so.1.debug",
        "/opt/syms/usr/lib/x86_64-linux-gnu/libz.so.1.debug"}},
      {"a file in the root directory",
       "/libz.so.1",
       {"/usr/lib/debug"},
       {"/libz.so.1.debug", "/.debug/libz.so.1.debug", "/usr/lib/debug/libz.so.1.debug"}},
      {"a relative root is no place",
       "/lib/libz.so.1",
       {"debug"},
       {"/lib/libz.so.1.debug", "/lib/.debug/libz.so.1.debug"}},
      {"a relative file has no places", "libz.so.1", {"/usr/lib/debug"}, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(KvDebugLinkPlaces(c.mainPath, "libz.so.1.debug", c.roots), c.places) << c.what;
}

TEST(KvDebugFiles, StrippedObjectIsNamedFromItsDebugFileWhereverDebuggersLook) {
  HV_REQUIRE_ROOT();
  struct Object {
    std::string path;
    std::string debug;
    std::uint64_t localOffset = 0;
  };
  auto load = [](const std::string& name) {
    Object object{FixtureFile("lib" + name + ".so"), FixtureFile("lib" + name + ".so.debug"), 0};
    if (auto offset = LocalFunctionOffset(object.path)) object.localOffset = *offset;
    return object;
  };
  const Object withId = load("hv_debuglink");
  const Object withoutId = load("hv_debuglink_noid");
  if (withId.localOffset == 0 || withoutId.localOffset == 0) HV_SKIP_OR_FAIL("debug link fixtures not built");

  // Where the debug file is put, for an object copied to DIR/lib/NAME.
  enum class Place { kBuildId, kBeside, kDotDebug, kSystemRootWithDir, kSystemRootWithoutDir, kNowhere };
  struct Case {
    const char* what;
    const Object* object;
    Place place;
    bool altered;  // the debug file changed after the link was made
    bool named;
  } cases[] = {
      {"by build-id under the system root", &withId, Place::kBuildId, false, true},
      {"by debug link beside the object", &withId, Place::kBeside, false, true},
      {"by debug link in the .debug folder", &withId, Place::kDotDebug, false, true},
      {"by debug link under the system root with the object's directory", &withId, Place::kSystemRootWithDir,
       false, true},
      {"without build-id, by debug link beside the object", &withoutId, Place::kBeside, false, true},
      {"without build-id, under the system root with the directory", &withoutId, Place::kSystemRootWithDir,
       false, true},
      {"a debug link whose file's CRC differs", &withoutId, Place::kBeside, true, false},
      {"under the system root without the object's directory", &withId, Place::kSystemRootWithoutDir, false,
       false},
      {"nowhere", &withId, Place::kNowhere, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir;
    const std::string copy = dir.file("lib/" + std::filesystem::path(c.object->path).filename().string());
    const std::string linkName = std::filesystem::path(c.object->debug).filename();
    // Each case in a process of its own: symbols given once stay with their
    // binary for the process.
    int status = testsupport::RunInPrivateMounts({kSystemRoot}, [&] {
      std::filesystem::create_directories(dir.file("lib"));
      std::filesystem::copy_file(c.object->path, copy);
      const std::string libDir = dir.file("lib");
      const std::string at[] = {BuildIdPlace(kSystemRoot, c.object->path),
                                libDir + "/" + linkName,
                                libDir + "/.debug/" + linkName,
                                kSystemRoot + libDir + "/" + linkName,
                                kSystemRoot + "/" + linkName,
                                ""};
      const std::string& target = at[static_cast<int>(c.place)];
      if (!target.empty()) {
        std::filesystem::create_directories(std::filesystem::path(target).parent_path());
        std::filesystem::copy_file(c.object->debug, target);
        // One byte more changes nothing an ELF reader sees, only the CRC.
        if (c.altered && !testsupport::WriteFile(target, testsupport::ReadFile(target) + '\0')) return 4;
      }
      std::optional<KvUuid> uuid = KvUuidOfFile(copy);
      if (!uuid) return 2;
      auto binary = KvBinary::binaryWithUUID(*uuid, copy);
      auto instruction = binary->instructionAtOffsetIntoBinary(c.object->localOffset);
      if (!binary->symbolicateAllInstructionsWithOptions(kFilesOnly, -1)) return 3;
      bool named = false;
      instruction->enumerateSymbols([&](const KvSymbol& symbol, const KvSourceInfo* source) {
        named = named || (symbol.name() == "hv_symbols_local" && source != nullptr);
      });
      return named == c.named ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << (c.named ? "not named" : "named from a file that is not its debug file");
  }
}

}  // namespace

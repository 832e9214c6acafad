// Where the symbol options hand their files and directories over: the
// symbolication framework's process-wide locations, and the readers of saved
// data for "-symbols".
#include "cli/SymbolOptions.h"
#include "core/HvTelvarKestromFile.h"
#include "core/HvVostrelFile.h"
#include "platform/calyxon/KvBinary.h"
#include "platform/calyxon/KvSampleStore.h"
#include "platform/calyxon/KvSharedCache.h"

void AddLrxSymDir(const char* path) {
  KvSharedCache::addLrxSymDir(path);
}

void AddVexonPaths(const std::vector<std::string>& paths) {
  KvBinary::addVexonPaths(paths);
}

SymbolsFileReader OfferSymbolsFile(const char* path, bool kestromsOnly) {
  if (HvVostrelFile::sampleStoreForFile(path, kestromsOnly)) return SymbolsFileReader::kTraceFile;
  if (HvTelvarKestromFile::sampleStoreForFile(path)) return SymbolsFileReader::kKestrom;
  if (KvSampleStore::sampleStoreForHalvorkFile(path)) return SymbolsFileReader::kHalvorkBinary;
  return SymbolsFileReader::kNone;
}

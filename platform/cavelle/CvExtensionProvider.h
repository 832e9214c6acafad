// What a plug-in of the diagnostics host is: a principal class derived from
// CvExtensionProvider, found in its shared object through one exported C
// entry point. The host loads the shared object in a process of its own,
// already running as the user whose data the plug-in reads, so a plug-in
// never runs with the host's privileges.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/cavelle/CvAttachmentItem.h"

namespace cavelle {

// What the host asks with: names and values of its own choosing.
using CvParameters = std::map<std::string, std::string>;

// The base of every principal class. The host makes one instance per run,
// asks it once and destroys it on the same thread.
class CvExtensionProvider {
 public:
  virtual ~CvExtensionProvider() = default;
  // The attachments for one request; an empty array when there are none.
  virtual std::vector<CvAttachmentItem> attachmentsForParameters(const CvParameters& parameters) = 0;
};

}  // namespace cavelle

extern "C" {

// The layout of the entry point's answer. abiVersion changes whenever this
// structure or CvExtensionProvider does, so a host never calls into a plug-in
// built against another layout.
struct CvPrincipalClassEntry {
  std::uint32_t abiVersion;
  const char* className;
  cavelle::CvExtensionProvider* (*create)();
  void (*destroy)(cavelle::CvExtensionProvider*);
};
}

namespace cavelle {

inline constexpr std::uint32_t kCvPrincipalClassAbiVersion = 1;
// The one symbol a plug-in exports.
inline constexpr char kCvPrincipalClassSymbol[] = "CvPrincipalClass";

}  // namespace cavelle

// Names a plug-in's principal class; written once, in the shared object's
// own source file.
#define CV_PRINCIPAL_CLASS(Class)                                                                     \
  extern "C" __attribute__((visibility("default"))) const CvPrincipalClassEntry* CvPrincipalClass() { \
    static const CvPrincipalClassEntry entry = {                                                      \
        ::cavelle::kCvPrincipalClassAbiVersion, #Class,                                               \
        []() -> ::cavelle::CvExtensionProvider* { return new Class; },                                \
        [](::cavelle::CvExtensionProvider* provider) { delete provider; }};                           \
    return &entry;                                                                                    \
  }

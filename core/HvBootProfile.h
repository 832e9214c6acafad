// The boot profile in kestrom form, for "-bootProfile": one capture from the
// kestrom interface, optionally saved raw, read into a store like a kestrom
// file. Runs synchronously on the caller's thread.
#pragma once

#include <memory>

#include "platform/calyxon/KvSampleStore.h"

// Where the raw profile is saved when HALVORK_SAVE_KESTROMS asks for it.
inline constexpr const char* kBootProfileSavePath = "/var/tmp/bootprofile.kestroms.buf";

class HvBootProfile {
 public:
  // A post-processed store with one sample per kestrom of the profile, or
  // none after logging why (no profile is kept, or it cannot be read). A save
  // that fails is only logged and never changes the result.
  static std::shared_ptr<KvSampleStore> sampleStore();

  HvBootProfile() = delete;
};

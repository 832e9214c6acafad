// The diagnostics host's plug-in that hands over a copy of the automation
// app's database: a single-file SQLite copy in the process's private
// temporary directory, which the host compresses and deletes once attached.
#pragma once

#include <optional>
#include <vector>

#include "platform/cavelle/CvExtensionProvider.h"
#include "platform/oslog/SystemLog.h"

// The log of this plug-in, made on first use and kept for the process.
const oslog::SystemLog& RellixExtensionLog();

// The principal class; it has no state of its own. Exports of one process run
// one at a time, since each writes the same file name.
class RellixDiagnosticExtension : public cavelle::CvExtensionProvider {
 public:
  // The one attachment of exportedDatabaseAttachment, or an empty array.
  std::vector<cavelle::CvAttachmentItem> attachmentsForParameters(
      const cavelle::CvParameters& parameters) override;

  // The exported copy as an attachment that asks for compression and
  // deletion; nothing (with an error message) when there is no database, it
  // cannot be opened or copied, or the temporary directory is not the
  // process's own.
  std::optional<cavelle::CvAttachmentItem> exportedDatabaseAttachment();
};

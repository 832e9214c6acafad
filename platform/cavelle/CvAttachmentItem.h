// One diagnostic attachment a plug-in hands the diagnostics host: a file the
// plug-in wrote, and what the host is to do with it once it has it.
#pragma once

#include "platform/cavelle/FileUrl.h"

namespace cavelle {

// A plain value: the plug-in makes it, the host copies it out of the
// plug-in's process; neither owns the file through it.
class CvAttachmentItem {
 public:
  static CvAttachmentItem attachmentWithPathURL(FileUrl pathURL) {
    return CvAttachmentItem(std::move(pathURL));
  }

  const FileUrl& pathURL() const { return pathURL_; }
  // The host stores the file gzip-compressed.
  bool shouldCompress() const { return shouldCompress_; }
  void setShouldCompress(bool shouldCompress) { shouldCompress_ = shouldCompress; }
  // The host removes the file once it has attached it.
  bool deleteOnAttach() const { return deleteOnAttach_; }
  void setDeleteOnAttach(bool deleteOnAttach) { deleteOnAttach_ = deleteOnAttach; }

  bool operator==(const CvAttachmentItem&) const = default;

 private:
  explicit CvAttachmentItem(FileUrl pathURL) : pathURL_(std::move(pathURL)) {}
  FileUrl pathURL_;
  bool shouldCompress_ = false;
  bool deleteOnAttach_ = false;
};

}  // namespace cavelle

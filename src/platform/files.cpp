// The file operations both systems share, built on each system's own.
#include "platform/files.h"

#include "platform/error.h"

namespace veloxa::platform {

uint32_t ReplaceFileContents(const std::wstring& path, std::string_view bytes) {
  const std::wstring temporary = path + L".tmp";
  uint32_t error = kErrorSuccess;
  {
    ExclusiveFile file;
    error = file.Open(temporary, ExclusiveFile::Access::kWrite, WriteMode::kFlushed);
    // A temporary held by another writer is that writer's to finish.
    if (error == kErrorSharingViolation) return error;
    if (error == kErrorSuccess) error = file.Rewrite(bytes);
  }
  // The rename is flushed with its folder; the temporary's own folder entry
  // needs no flush before it.
  if (error == kErrorSuccess) error = MoveFileReplacing(temporary, path, WriteMode::kFlushed);
  if (error != kErrorSuccess) RemoveFile(temporary);
  return error;
}

}  // namespace veloxa::platform

/*
 * Picks the piecewise writer of a mounted root by its GetType value, which alone justifies each
 * downcast, so that value must match the object's real class.
 */
#include "fs/content_writer.h"

#include "fs/vfile_sys.h"
#include "fs/win_file_sys.h"

namespace kaz {

std::unique_ptr<ContentWriter> OpenContentWriter(IFileSys* fs, const std::u16string& path, uint32_t size,
                                                 bool* supported) {
  *supported = true;
  if (fs->GetType() == kPackFileSys) return static_cast<VFileSys*>(fs)->OpenContentWriter(path, size);
  if (fs->GetType() == kNativeFileSys) return static_cast<WinFileSys*>(fs)->OpenContentWriter(path, size);
  *supported = false;
  return nullptr;
}

}  // namespace kaz

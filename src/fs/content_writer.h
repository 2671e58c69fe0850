// Writing a file's content in pieces, so that a copy holds a bounded part of it at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kaz {

// The content of one file, of a size given when the writer is made, arriving in pieces of any
// size. Nothing is recorded until Finish has the whole content; a writer destroyed before a
// successful Finish (or after a failed call) leaves the file without content and gives back
// what it took. Every failure sets the last-error code. Used under the root lock.
class ContentWriter {
 public:
  virtual ~ContentWriter() = default;
  // Appends `count` bytes. Code 1 when they run past the announced size.
  virtual bool Append(const uint8_t* bytes, uint32_t count) = 0;
  // Records the content. Code 1 when fewer bytes than announced were appended.
  virtual bool Finish() = 0;
};

class IFileSys;

// A writer of the content of the empty file `path` in `fs`: a pack's or a native directory's.
// For any other file system *supported is false and the caller writes the content whole with
// IFileSys::WriteFile. Null with the file system's code when the writer cannot be made.
std::unique_ptr<ContentWriter> OpenContentWriter(IFileSys* fs, const std::u16string& path, uint32_t size,
                                                 bool* supported);

}  // namespace kaz

// What the preload worker needs of the root it reads for. The root implements it; each call
// takes the root's own lock.
#pragma once

#include <cstdint>
#include <string>

namespace kaz {

class IPreloadHost {
 public:
  virtual ~IPreloadHost() = default;

  // Opens a canonical absolute virtual path without recording the access; 0 on failure.
  virtual uint32_t OpenForPreload(const std::u16string& path) = 0;
  // Positions an open handle from the start; the new position or -1.
  virtual int32_t SeekForPreload(uint32_t handle, int32_t offset) = 0;
  // Reads like the host's read, without pausing the worker.
  virtual bool ReadForPreload(uint32_t handle, void* dest, uint32_t count, uint32_t* bytesRead) = 0;
  // Closes a handle opened by OpenForPreload.
  virtual bool CloseForPreload(uint32_t handle) = 0;
};

}  // namespace kaz

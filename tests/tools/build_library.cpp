/*
 * Opens the KAZ library by path once per process and hands its exports to tests as function
 * pointers.
 */
#include "build_library.h"

namespace kaztest {

bool BuildLibrary(kazpp::Library* lib, std::string* error) {
  static kaz::support::SharedLibrary& so = *new kaz::support::SharedLibrary;
  // The result of the first attempt is kept, a failure included, so later calls do not open it
  // again.
  static const bool loaded = so.Open(KAZ_LIBRARY_PATH);
  if (!loaded) {
    *error = so.error();
    return false;
  }
  lib->create = reinterpret_cast<CreateKAZFn>(so.Symbol("CreateKAZ"));
  lib->release = reinterpret_cast<ReleaseKAZFn>(so.Symbol("ReleaseKAZ"));
  lib->sequence = reinterpret_cast<SequenceKAZFn>(so.Symbol("SequenceKAZ"));
  lib->setUseMemPool = reinterpret_cast<SetUseMemPoolFn>(so.Symbol("SetUseMemPool"));
  if (!lib->complete()) *error = "the library lacks one of its exports";
  return lib->complete();
}

}  // namespace kaztest

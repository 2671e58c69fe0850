// Reading and encoding ahead of a copy into a pack, on a pool of threads.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "filters/parallel_encoder.h"
#include "foundation/buffer.h"
#include "fs/ifile_sys.h"

namespace kaz {

// Reads the whole decoded content of a file through its own file system into `out`. False with
// the file system's code when it cannot be opened or read whole.
bool ReadWholeFile(IFileSys* fs, const std::u16string& path, Buffer* out);

// Produces, in order, the stored form of files that a copy stores in a pack through a stateless
// compression filter, each with its own filter and slice size (0: unsliced, encoded whole). The copy loop asks for each file when its turn comes; meanwhile
// the pipeline has read the files after it from the source and encodes their slices on worker
// threads. Reading ahead changes nothing in the destination, so a copy that writes these stored
// forms in its own order writes exactly what a serial copy writes.
// Files are read ahead while the content of the files read and not yet taken stays within two
// slices per thread (one file more may start when none is ahead), so that many small files keep
// every thread busy while a large one is encoded, and memory stays what a window of slices
// takes. From a native directory, files of one slice are opened here and read by the workers
// (a native directory lets reads run beside its other calls; opening and closing stay on this
// thread), so that reading is not done by one thread. Used by one thread.
class CopyPipeline {
 public:
  struct SourceFile {
    std::u16string path;
    uint32_t size;  // as listed; the size found when the file is read is the one used
    IRWFilter* filter;
    uint32_t sliceSize;  // 0: the file is encoded whole
  };

  // The largest unsliced file the pipeline encodes (held whole with its result); one that has
  // grown past it since it was listed fails.
  static constexpr uint32_t kMaxWholeFile = 16u << 20;
  // The slice size that bounds the content read ahead: two of these per thread.
  static constexpr uint32_t kBudgetSlice = 4u << 20;

  // `sources` are the files in `from` to store, in the copy's order.
  // REQUIRES: `from` and the filters outlive the pipeline; the filters are stateless (zlib,
  // LZMA); a sliced file holds at most 128 slices per thread.
  CopyPipeline(IFileSys* from, uint32_t threads, std::vector<SourceFile> sources);
  ~CopyPipeline();
  CopyPipeline(const CopyPipeline&) = delete;
  CopyPipeline& operator=(const CopyPipeline&) = delete;

  // The stored form and content size of the next file of `sources`. False when it could not be
  // read (*readFailed true) or encoded, with the code of that failure; the pipeline is then
  // finished.
  bool Next(Buffer* stored, uint32_t* contentSize, bool* readFailed);

 private:
  // What a worker found when it read a file and made its stored form; the caller looks at it
  // once the job's result is taken.
  struct Loaded {
    bool readFailed = false;
  };
  struct Ahead {
    bool readOk = false;
    int32_t readError = 0;
    uint32_t size = 0;    // content bytes
    uint32_t slices = 0;  // submitted to the encoder, in order
    bool whole = false;   // unsliced: its one result is the stored form
    // Set for a file read by a worker: its one result is the whole stored form, and `handle`
    // is open until the result is taken.
    std::shared_ptr<Loaded> loaded;
    uint32_t handle = 0;
  };

  // Reads files ahead and submits their slices while the budget and the encoder have room.
  void Refill();
  // Submits `piece` for encoding through `filter`; it is left empty.
  void Submit(IRWFilter* filter, Buffer* piece);
  // Reads the next source slice by slice into the encoder. False when it has to wait until the
  // files ahead of it are taken.
  bool ReadNext();
  // Opens the next source and, when it holds one slice, hands it to a worker that reads and
  // encodes it (kLoaded). kReadHere when it holds more (ReadNext then reads it), kWait when it
  // could not be opened while other files are open: the process may be out of handles, so it
  // is tried again once some are closed.
  enum class Load { kLoaded, kReadHere, kWait };
  Load LoadNext();

  IFileSys* from_;
  bool workersRead_;  // a native directory: its files may be opened and read on several threads
  std::vector<SourceFile> sources_;
  IRWFilter* encoderFilter_;  // the encoder's own filter; pieces of other filters go as jobs
  std::unique_ptr<ParallelEncoder> encoder_;
  uint64_t budget_;           // content bytes that may be ahead
  uint64_t aheadBytes_ = 0;   // content bytes of the files in ahead_
  std::deque<Ahead> ahead_;   // files read and not yet taken, in order
  size_t read_ = 0;           // sources read so far
  size_t open_ = 0;           // files ahead whose handle is open
};

}  // namespace kaz

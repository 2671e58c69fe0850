// kaz verify PACK: check the pack's layout, read and decode every file, report each problem.
#include <cstdio>
#include <map>

#include "pack_access.h"
#include "system.h"
#include "text.h"
#include "tool.h"

namespace kaztool {

namespace {

constexpr char kDebugOutput[] = "KAZ_DEBUG_OUTPUT";
// The diagnostic line of each fault the library's layout check finds (see KazMountFlag).
constexpr char kLayoutMark[] = "VFileSysBase::Load() \xE5\xB8\x83\xE5\xB1\x80\xE6\xA3\x80\xE6\x9F\xA5: ";

// One fault of the layout as the library reports it: its kind and its words in order
// ("file" file indices, "offset" and "free" byte offsets).
struct LayoutFault {
  std::string kind;
  // Kept as a list and not a map because a name can occur twice: an overlap has two file words and
  // two offset words, told apart only by their positions 0 to 3.
  std::vector<std::pair<std::string, uint64_t>> words;
};

// Takes the fault out of one diagnostic line; false for any other line.
bool ParseLayoutLine(const std::string& line, LayoutFault* fault) {
  const size_t mark = line.find(kLayoutMark);
  if (mark == std::string::npos) return false;
  size_t at = mark + sizeof(kLayoutMark) - 1;
  size_t end = line.find(' ', at);
  if (end == std::string::npos) return false;
  fault->kind = line.substr(at, end - at);
  fault->words.clear();
  // Takes name=digits words until the first that is not one, so free text behind them ends the
  // list instead of spoiling it. From "chain file=7 offset=4096 bad" come the kind chain and the
  // words file 7 and offset 4096. An end of npos means the word just taken was the last.
  while (true) {
    at = end + 1;
    end = line.find(' ', at);
    const std::string word = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const size_t eq = word.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == word.size()) break;
    uint64_t value = 0;
    bool digits = true;
    for (size_t i = eq + 1; i < word.size(); ++i) {
      if (word[i] < '0' || word[i] > '9') digits = false;
      else value = value * 10 + static_cast<uint64_t>(word[i] - '0');
    }
    if (!digits) break;
    fault->words.emplace_back(word.substr(0, eq), value);
    if (end == std::string::npos) break;
  }
  return !fault->words.empty();
}

// The library's diagnostic lines of one call, caught in a file of their own and then passed on
// where they would have gone: standard error with -v, the user's KAZ_DEBUG_OUTPUT file, or
// nowhere.
class LineCatcher {
 public:
  // Swaps KAZ_DEBUG_OUTPUT for a file of its own. The user's setting is read before it is
  // overwritten, and the variable is changed only once the file could be created, so a failure
  // here leaves the environment as it was.
  explicit LineCatcher(bool verbose) : verbose_(verbose) {
    std::string dir;
    if (!(sys::GetEnv("TMPDIR", &dir) || sys::GetEnv("TEMP", &dir) || sys::GetEnv("TMP", &dir)) || dir.empty()) {
      dir = sys::IsSeparator('\\') ? "." : "/tmp";
    }
    if (!sys::IsSeparator(dir.back())) dir += '/';
    path_ = dir + "kaz_verify_" + std::to_string(sys::MonotonicMs()) + "_" +
            std::to_string(reinterpret_cast<uintptr_t>(this) & 0xFFFFFF) + ".log";
    hadTarget_ = sys::GetEnv(kDebugOutput, &target_);
    sys::File file;
    caught_ = file.Create(path_, &error_) && file.Close(&error_);
    if (caught_) sys::SetEnv(kDebugOutput, path_.c_str());
  }

  // False when no file could be made to catch the lines in, with the reason in error().
  bool ok() const { return caught_; }
  const std::string& error() const { return error_; }

  // Ends the catch and returns the lines caught.
  std::vector<std::string> Finish() {
    std::vector<std::string> lines;
    if (!caught_) return lines;
    // Cleared first, so that a second call, or the destructor after an explicit Finish, does
    // nothing and the lines are passed on only once.
    caught_ = false;
    // The variable goes back before the lines are handled, so later library calls write where the
    // user wanted; nullptr stands for a variable that was not set.
    sys::SetEnv(kDebugOutput, hadTarget_ ? target_.c_str() : nullptr);
    std::string text;
    sys::File file;
    std::string error;
    if (file.OpenForReading(path_, &error)) {
      char buffer[4096];
      size_t got = 0;
      while (file.Read(buffer, sizeof(buffer), &got, &error) && got != 0) text.append(buffer, got);
      file.Close(&error);
    }
    sys::RemoveFile(path_);
    // Cuts after each line feed and keeps it with its line. A last line without one runs to the
    // end of the text: "a\nb" gives "a\n" and "b".
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size() - 1;
      lines.push_back(text.substr(at, end + 1 - at));
      at = end + 1;
    }
    // Passed on as the user asked for them.
    const bool toFile = hadTarget_ && !target_.empty() && target_ != "off";
    if (toFile) {
      std::string all;
      for (const std::string& l : lines) all += l;
      // The target's present content is read first and written back in front of the new lines, so
      // what earlier calls left in the file is kept.
      std::string old;
      sys::File in;
      if (in.OpenForReading(target_, &error)) {
        char buffer[4096];
        size_t got = 0;
        while (in.Read(buffer, sizeof(buffer), &got, &error) && got != 0) old.append(buffer, got);
        in.Close(&error);
      }
      sys::File out;
      if (out.Create(target_, &error)) {
        out.WriteAll(old.data(), old.size(), &error);
        out.WriteAll(all.data(), all.size(), &error);
        out.Close(&error);
      }
    } else if (verbose_) {
      for (const std::string& l : lines) sys::WriteStderr(l);
    }
    return lines;
  }

  ~LineCatcher() {
    if (caught_) Finish();
  }

 private:
  bool verbose_;
  std::string path_;
  bool hadTarget_ = false;
  std::string target_;
  bool caught_ = false;
  std::string error_;
};

// A missing word reads as 0, so a fault line with fewer words than its kind expects still gives a
// message.
uint64_t Word(const LayoutFault& f, size_t i) { return i < f.words.size() ? f.words[i].second : 0; }

}  // namespace

// Goes through the mount, the layout faults and then the contents. A pack that cannot be mounted
// or listed ends the run at once; other problems are counted and the check goes on, so that one
// run reports as much as it can.
int RunVerify(Context& ctx) {
  const std::string& pack = ctx.positionals()[0];
  const bool json = ctx.args().Has("json");
  int status = kExitOk;
  PackKey key;
  if (!ctx.Key(kPackKeySource, &key, &status)) return status;
  Root* root = ctx.root();
  if (root == nullptr) return kExitFailure;
  uint32_t problems = 0;
  std::string jsonProblems;
  // Each call adds one object to what becomes the JSON array; fields must be ready-made JSON with
  // its strings escaped already.
  auto jsonProblem = [&](const std::string& fields) {
    jsonProblems += jsonProblems.empty() ? "" : ", ";
    jsonProblems += "{" + fields + "}";
  };
  // Mounting checks the key and reads and checks the header, the tables, the free block list and
  // (asked for) the layout of the blocks, whose faults come back as diagnostic lines.
  LineCatcher catcher(ctx.verbose());
  if (!catcher.ok()) {
    // Without the lines the layout cannot be judged: that is not a pack without faults.
    ctx.Error(pack, "the layout cannot be checked: " + catcher.error());
    jsonProblem("\"kind\": \"unchecked\", \"message\": \"" + JsonEscape(catcher.error()) + "\"");
    // Counted, so that the exit status is 1 even when every file decodes without error.
    ++problems;
  }
  const uint32_t id = MountPack(ctx, *root, pack, key, true, kMountPoint, KazMountFlag::CheckLayout);
  // Called before id is looked at, so that the diagnostic lines are also passed on for a pack that
  // failed to mount.
  const std::vector<std::string> lines = catcher.Finish();
  if (id == 0) {
    std::printf("%s: cannot be opened\n", pack.c_str());
    return kExitFailure;
  }
  std::vector<PackEntry> entries;
  int32_t code = 0;
  if (!ListTree(*root, u"\\", &entries, &code)) {
    ctx.LibraryError(pack, "cannot list the pack", code);
    return kExitFailure;
  }

  std::map<uint64_t, std::string> pathOf;  // file index -> path as shown
  for (const PackEntry& e : entries) pathOf[e.fileIndex] = DisplayPackPath(e.path);
  // Falls back to a form such as "file #7" for an index that the listing did not give, as a
  // damaged pack may name one.
  const auto fileName = [&](uint64_t index) {
    const auto it = pathOf.find(index);
    return it != pathOf.end() ? it->second : "file #" + std::to_string(index);
  };
  for (const std::string& line : lines) {
    LayoutFault f;
    if (!ParseLayoutLine(line, &f)) continue;
    std::string text;
    std::string fields = "\"kind\": \"" + JsonEscape(f.kind) + "\"";
    const auto n = [](uint64_t v) { return std::to_string(v); };
    if (f.kind == "chain") {
      const std::string a = fileName(Word(f, 0));
      text = a + ": its chain goes on at offset " + n(Word(f, 1)) + ", where no block of the pack can be";
      fields += ", \"file\": \"" + JsonEscape(a) + "\", \"offset\": " + n(Word(f, 1));
    } else if (f.kind == "overlap" || f.kind == "inside") {
      // Words 0 and 1 are the first block's file and offset, words 2 and 3 the other's. With
      // file=3 offset=4096 file=3 offset=4096 one block is met twice, thus a loop in the chain;
      // with file=3 offset=4096 file=5 offset=4608 two blocks share bytes.
      const std::string a = fileName(Word(f, 0));
      const std::string b = fileName(Word(f, 2));
      if (f.kind == "inside") {
        text = a + ": its chain goes on at offset " + n(Word(f, 1)) + ", inside the block of " + b + " at offset " +
               n(Word(f, 3));
      } else if (Word(f, 0) == Word(f, 2) && Word(f, 1) == Word(f, 3)) {
        text = a + ": its chain comes back to its block at offset " + n(Word(f, 1));
      } else {
        text = a + ": its block at offset " + n(Word(f, 1)) + " shares bytes with the block of " + b +
               " at offset " + n(Word(f, 3));
      }
      fields += ", \"file\": \"" + JsonEscape(a) + "\", \"offset\": " + n(Word(f, 1)) + ", \"otherFile\": \"" +
                JsonEscape(b) + "\", \"otherOffset\": " + n(Word(f, 3));
    } else if (f.kind == "free") {
      // The name of the second word decides what was hit: with file, words 1 and 2 are the file
      // and its block's offset; otherwise word 1 is the offset of another free block.
      const bool onFile = f.words.size() > 1 && f.words[1].first == "file";
      if (onFile) {
        const std::string b = fileName(Word(f, 1));
        text = "the free block at offset " + n(Word(f, 0)) + " overlaps the block of " + b + " at offset " +
               n(Word(f, 2)) + " (a writable load leaves it out of the free list)";
        fields += ", \"offset\": " + n(Word(f, 0)) + ", \"otherFile\": \"" + JsonEscape(b) +
                  "\", \"otherOffset\": " + n(Word(f, 2));
      } else {
        text = "the free block at offset " + n(Word(f, 0)) + " overlaps the free block at offset " + n(Word(f, 1)) +
               " (a writable load leaves it out of the free list)";
        fields += ", \"offset\": " + n(Word(f, 0)) + ", \"otherFreeOffset\": " + n(Word(f, 1));
      }
    } else {
      text = "a layout fault of kind " + f.kind;
    }
    ctx.Error(pack, text);
    jsonProblem(fields + ", \"message\": \"" + JsonEscape(text) + "\"");
    ++problems;
  }

  uint64_t totalBytes = 0;
  for (const PackEntry& e : entries) totalBytes += e.size;
  ctx.progress().Start("verifying", totalBytes, true);
  uint64_t done = 0;
  uint32_t files = 0;
  for (const PackEntry& e : entries) {
    if (e.IsDirectory()) continue;
    ++files;
    const std::string shown = pack + ": " + DisplayPackPath(e.path);
    const std::string fileField = "\"file\": \"" + JsonEscape(DisplayPackPath(e.path)) + "\"";
    // A bad name is one problem and a failed read another; the file is read in either case.
    if (!IsSafeEntryName(PackBaseName(e.path))) {
      ctx.Error(shown, "the entry's name is not a usable file name");
      jsonProblem("\"kind\": \"name\", " + fileField);
      ++problems;
    }
    const uint64_t before = done;
    // The content is thrown away: reading it through the filter is the check, and only the size is
    // used, to move the bar. Returning true lets the read go on.
    auto sink = [&](const uint8_t*, uint32_t size) {
      done += size;
      ctx.progress().Update(done);
      return true;
    };
    std::string what;
    if (!ReadPackFile(*root, e, sink, &code, &what)) {
      if (code == 0) ctx.Error(shown, what);
      else ctx.LibraryError(shown, what, code);
      jsonProblem("\"kind\": \"read\", " + fileField + ", \"code\": " + std::to_string(code) + ", \"message\": \"" +
                  JsonEscape(what) + "\"");
      ++problems;
    }
    // Sets the count to where the file ends, however much was read. A 1000-byte file that starts
    // at 5000 and fails after 300 bytes takes the bar from 5300 to 6000, so the next file starts
    // at the right place.
    done = before + e.size;
    ctx.progress().Update(done);
  }
  ctx.progress().Finish();
  if (json) {
    std::printf("{\"pack\": \"%s\", \"files\": %u, \"bytes\": %llu, \"problemCount\": %u, \"problems\": [%s]}\n",
                JsonEscape(pack).c_str(), files, static_cast<unsigned long long>(totalBytes), problems,
                jsonProblems.c_str());
  } else {
    std::printf("%s: %s, %s checked, %s\n", pack.c_str(), Counted(files, "file", "files").c_str(),
                HumanBytes(totalBytes).c_str(), Counted(problems, "problem", "problems").c_str());
  }
  return problems == 0 ? kExitOk : kExitFailure;
}

}  // namespace kaztool

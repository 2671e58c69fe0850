// What a user sees when something is wrong: usage errors, missing and damaged packs, wrong
// keys; and what is never shown: keys, progress bars off a terminal, diagnostics without -v.
#include <gtest/gtest.h>


#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tool_runner.h"

namespace kaztest {
namespace {

// Builds the value from the highest byte down, so bytes 34 12 followed by six zeros give 0x1234.
// There is no bounds check: b must hold eight bytes from `at` on.
uint64_t Le64(const std::vector<uint8_t>& b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + static_cast<size_t>(i)];
  return v;
}

// The top byte is widened to unsigned before its shift, because a byte of 0x80 or more shifted by
// 24 would not fit the int it promotes to. The three lower bytes fit.
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// Gives each test a scratch directory of its own with a small tree in src/ and a zlib pack of it,
// so a test may damage or replace the pack without touching another test. The tree has three files
// and one directory, which the counts and listings expected below rely on.
class ToolErrors : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so no test runs against a pack that
  // was not written.
  void SetUp() override {
    WriteTree(dir_ / "src", {{"a.txt", {'a', '\n'}},
                             {"big.bin", std::vector<uint8_t>(50000, 'z')},
                             {"sub/", {}},
                             {"sub/c.txt", {'c'}}});
    const RunResult r = RunKaz({"pack", dir_ / "src", pack(), "--filter", "zlib"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  std::string pack() const { return dir_ / "p.kaz"; }

  ScratchDir dir_;
};

// One command line that must be refused, with a label for the failure message. KEYFILE and SEQ are
// placeholders too; a placeholder is replaced when it is the whole argument, not a part of one.
struct UsageCase {
  const char* what;
  std::vector<std::string> args;  // "PACK" and "DIR" stand for the fixture's pack and tree
};

// Usage errors have exit status 2, which sets them apart from the status 1 that the later tests
// expect when a well-formed command fails. The message must point to --help and standard output
// must stay empty.
TEST_F(ToolErrors, BadArgumentsExitWithStatusTwo) {
  const UsageCase cases[] = {
      {"no command", {}},
      {"unknown command", {"frobnicate"}},
      {"unknown option before the command", {"--frob", "ls", "PACK"}},
      {"--lib without a value", {"--lib"}},
      {"unknown option", {"ls", "PACK", "--frob"}},
      {"unknown short option", {"ls", "-q", "PACK"}},
      {"value given to a flag", {"ls", "--json=yes", "PACK"}},
      {"missing value", {"pack", "DIR", "x.kaz", "--filter"}},
      {"missing arguments", {"cat", "PACK"}},
      {"too many arguments", {"info", "PACK", "PACK"}},
      {"unknown filter", {"pack", "DIR", "x.kaz", "--filter", "rot13"}},
      {"slice not a multiple of 4096", {"pack", "DIR", "x.kaz", "--slice", "1000"}},
      {"slice not a number", {"pack", "DIR", "x.kaz", "--slice", "big"}},
      {"slice too large", {"add", "PACK", "DIR", "--slice", "8G"}},
      {"no encoding threads", {"pack", "DIR", "x.kaz", "-j", "0"}},
      {"encoding threads not a number", {"add", "PACK", "DIR", "--jobs", "many"}},
      {"too many encoding threads", {"pack", "DIR", "x.kaz", "--jobs", "65"}},
      {"unit not a multiple of 512", {"pack", "DIR", "x.kaz", "--unit", "1000"}},
      {"unit zero", {"pack", "DIR", "x.kaz", "--unit", "0"}},
      {"pack type out of range", {"pack", "DIR", "x.kaz", "--type", "3"}},
      {"path leaving the pack", {"cat", "PACK", "../a.txt"}},
      {"removing the root", {"rm", "PACK", "/"}},
      {"both key options", {"ls", "PACK", "--key", "a", "--key-file", "KEYFILE"}},
      {"empty key", {"ls", "PACK", "--key", ""}},
      {"key longer than 32 bytes", {"ls", "PACK", "--key", std::string(33, 'k')}},
      {"record without paths", {"record", "SEQ", "PACK"}},
  };
  // The key file really exists, so the case with both key options is refused for the combination
  // and not for a file that cannot be read.
  WriteFileBytes(dir_ / "key", {'k'});
  for (const UsageCase& c : cases) {
    std::vector<std::string> args;
    for (const std::string& a : c.args) {
      args.push_back(a == "PACK" ? pack() : a == "DIR" ? dir_ / "src" : a == "KEYFILE" ? dir_ / "key" : a == "SEQ" ? dir_ / "s.bin" : a);
    }
    const RunResult r = RunKaz(args);
    EXPECT_EQ(r.exitCode, 2) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find("--help"), std::string::npos) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.what;
  }
  EXPECT_FALSE(Exists(dir_ / "x.kaz")) << "a usage error created a pack";
  // Several cases name the real pack in add or rm, so the listing is compared with the tree that
  // SetUp packed.
  EXPECT_EQ(RunKaz({"ls", pack()}).out, "a.txt\nbig.bin\nsub/\nsub/c.txt\n") << "a usage error changed the pack";
}

// Uses no fixture, since help must work without a pack.
TEST(ToolHelp, EveryCommandHasHelp) {
  RunResult r = RunKaz({"--help"});
  ASSERT_EQ(r.exitCode, 0);
  const char* const commands[] = {"pack", "ls",   "cat",    "extract", "add",     "rm",
                                  "info", "verify", "rekey", "upgrade", "reorder", "record"};
  for (const char* name : commands) {
    // The spaces around the name tie the match to a column of the command list; a bare "add" or
    // "ls" could also be found inside another word.
    EXPECT_NE(r.out.find(std::string("  ") + name + " "), std::string::npos) << name;
    for (const char* form : {"--help", "-h"}) {
      const RunResult h = RunKaz({name, form});
      EXPECT_EQ(h.exitCode, 0) << name;
      // rfind with position 0 can match at the start of the text and nowhere else, so this tests a
      // prefix: 0 when the output begins with the usage line, npos otherwise.
      EXPECT_EQ(h.out.rfind(std::string("Usage: kaz ") + name + " ", 0), 0u) << h.out;
      EXPECT_NE(h.out.find("--verbose"), std::string::npos) << name;
    }
    // Help wins over missing arguments and loads no library.
    RunOptions noLibrary;
    // The path leads nowhere, so a run that tried to load the library before printing its help
    // would fail.
    noLibrary.set["KAZ_LIBRARY"] = "/nonexistent/libKAZ.so";
    EXPECT_EQ(RunKaz({name, "--help"}, noLibrary).exitCode, 0) << name;
  }
  r = RunKaz({"help", "extract"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out.rfind("Usage: kaz extract PACK [PATH] DEST", 0), 0u) << r.out;
}

// The arguments are well formed here, so the status is 1 and not 2. The message has to carry the
// command, the path of the pack and a library code, in the form "kaz ls: PATH: ... (code ...".
TEST_F(ToolErrors, AMissingPackIsNamedWithTheLibraryCode) {
  const std::string missing = dir_ / "nothere.kaz";
  // The first element is the command's name, which the loop also uses to build the expected start
  // of the message. Reading and writing commands are mixed, as add or rekey might otherwise create
  // the file they cannot find.
  const std::vector<std::vector<std::string>> commands = {
      {"ls", missing},          {"cat", missing, "a.txt"}, {"extract", missing, dir_ / "out"},
      {"info", missing},        {"verify", missing},       {"rm", missing, "a.txt"},
      {"add", missing, dir_ / "src"}, {"rekey", missing, "--new-key", "n"}, {"record", dir_ / "s.bin", missing, "a"},
  };
  for (const auto& args : commands) {
    const RunResult r = RunKaz(args);
    EXPECT_EQ(r.exitCode, 1) << args[0] << ": " << r.err;
    EXPECT_NE(r.err.find("kaz " + args[0] + ": " + missing + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(code "), std::string::npos) << r.err;
  }
  // The loop accepts whatever code a command reports; the exact code and its name are pinned for
  // ls alone.
  const RunResult r = RunKaz({"ls", missing});
  EXPECT_NE(r.err.find("code 42 NotFound"), std::string::npos) << r.err;
  EXPECT_FALSE(Exists(missing)) << "a command created the missing pack";
}

// The pack opens and the path inside it does not exist: the same code 42 as for a missing pack,
// but cat's message names the entry after the pack, as in "p.kaz: sub/nope.txt".
TEST_F(ToolErrors, AMissingEntryIsNamed) {
  RunResult r = RunKaz({"cat", pack(), "sub/nope.txt"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find(pack() + ": sub/nope.txt"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("code 42 NotFound"), std::string::npos) << r.err;
  r = RunKaz({"extract", pack(), "nope", dir_ / "out"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("code 42 NotFound"), std::string::npos) << r.err;
}

// Packs once with a key from a file, then reads the pack with the key given by file, by option, by
// environment or not at all. Cases that give two different keys show which source wins: a key on
// the command line, as text or as a file, goes before KAZ_KEY.
TEST_F(ToolErrors, WrongKeyIsReportedAsCodeTwoFromEveryKeySource) {
  const std::string secret = "s3cret-Key-Of-The-Keep";
  WriteFileBytes(dir_ / "right.key", std::vector<uint8_t>(secret.begin(), secret.end()));
  // Text editors tend to end a file with a line feed. The case that uses this file opens a pack
  // whose key has none, so the line feed must not count as part of the key.
  std::string withNewline = secret + "\n";
  WriteFileBytes(dir_ / "right_nl.key", std::vector<uint8_t>(withNewline.begin(), withNewline.end()));
  WriteFileBytes(dir_ / "wrong.key", {'n', 'o', 'p', 'e'});
  RunResult r = RunKaz({"pack", dir_ / "src", dir_ / "k.kaz", "--filter", "aes", "--key-file", dir_ / "right.key"});
  ASSERT_EQ(r.exitCode, 0) << r.err;

  RunOptions envRight, envWrong;
  envRight.set["KAZ_KEY"] = secret;
  envWrong.set["KAZ_KEY"] = "nope";
  // extra is appended to the cat command and options gives the environment. It is a pointer, so
  // several cases share one RunOptions, which has to outlive the table.
  struct KeyCase {
    const char* what;
    std::vector<std::string> extra;
    const RunOptions* options;
    bool right;
  };
  const RunOptions plain;
  const KeyCase cases[] = {
      {"right key file", {"--key-file", dir_ / "right.key"}, &plain, true},
      {"key file with a line feed", {"--key-file", dir_ / "right_nl.key"}, &plain, true},
      {"right key option", {"--key", secret}, &plain, true},
      {"right key in the environment", {}, &envRight, true},
      {"the option wins over the environment", {"--key", secret}, &envWrong, true},
      {"no key: the default key", {}, &plain, false},
      {"wrong key file", {"--key-file", dir_ / "wrong.key"}, &plain, false},
      {"wrong key option", {"--key", "nope"}, &plain, false},
      {"wrong key in the environment", {}, &envWrong, false},
      {"the key file wins over the environment", {"--key-file", dir_ / "wrong.key"}, &envRight, false},
  };
  for (const KeyCase& c : cases) {
    std::vector<std::string> args = {"cat", dir_ / "k.kaz", "a.txt"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    r = RunKaz(args, *c.options);
    // A right key is proven by the decoded content of a.txt and not just by the status, and a
    // wrong one by code 2 together with the name of the pack.
    if (c.right) {
      EXPECT_EQ(r.exitCode, 0) << c.what << ": " << r.err;
      EXPECT_EQ(r.out, "a\n") << c.what;
    } else {
      EXPECT_EQ(r.exitCode, 1) << c.what;
      EXPECT_NE(r.err.find(dir_ / "k.kaz"), std::string::npos) << c.what << ": " << r.err;
      EXPECT_NE(r.err.find("code 2 WrongKey"), std::string::npos) << c.what << ": " << r.err;
    }
  }
  // The count of 3 is a.txt, big.bin and sub/c.txt; the directory sub/ is not counted as a file.
  r = RunKaz({"info", dir_ / "k.kaz", "--json"}, envRight);
  EXPECT_NE(r.out.find("\"customKey\": true"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"files\": 3"), std::string::npos) << r.out;
  // Without the key, info still shows the header, but cannot count the entries.
  r = RunKaz({"info", dir_ / "k.kaz"});
  // Both streams matter in this case: the header lines still reach standard output while the
  // status and standard error report the key.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("key:           a key of its own"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("entries:"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("code 2 WrongKey"), std::string::npos) << r.err;
  // A key file that cannot be read is a failure at run time, status 1, and the message names the
  // key file.
  r = RunKaz({"ls", dir_ / "k.kaz", "--key-file", dir_ / "no_such.key"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find(dir_ / "no_such.key"), std::string::npos) << r.err;
}

// Collects the output of many runs, successful and failing, in one string and searches it at the
// end for the keys that were passed in.
TEST_F(ToolErrors, AKeyIsNeverPrinted) {
  const std::string secret = "Very-Private-Key-7391";
  RunOptions env;
  env.set["KAZ_KEY"] = secret;
  std::string all;
  // Where -v cannot bring the library's lines to standard error, they go to a file that is read
  // with the output.
  const std::string diag = dir_ / "diag.log";
  // Takes the options by value, so the diagnostics path can be added for one run without changing
  // the caller's env. Both output streams are appended to `all` before the result is returned.
  auto run = [&](const std::vector<std::string>& args, RunOptions o) {
    if (!kLibraryLinesOnStderr) o.set["KAZ_DEBUG_OUTPUT"] = diag;
    const RunResult r = RunKaz(args, o);
    all += r.out + r.err;
    return r;
  };
  ASSERT_EQ(run({"-v", "pack", dir_ / "src", dir_ / "k.kaz", "--filter", "aes"}, env).exitCode, 0);
  run({"-v", "info", dir_ / "k.kaz"}, env);
  run({"-v", "ls", "-l", dir_ / "k.kaz"}, env);
  run({"-v", "verify", dir_ / "k.kaz"}, env);
  // The wrong key contains the right one, so the single search for the right key would also find
  // this one if it were printed.
  EXPECT_EQ(run({"-v", "ls", dir_ / "k.kaz", "--key", secret + "x"}, RunOptions()).exitCode, 1);
  EXPECT_EQ(run({"-v", "ls", dir_ / "k.kaz"}, RunOptions()).exitCode, 1);
  EXPECT_EQ(run({"-v", "rekey", dir_ / "k.kaz", "--new-key", "Another-Private-Key-55"}, env).exitCode, 0);
  // Forty bytes are over the limit of 32, so this is a usage error; its message must not quote the
  // rejected value.
  EXPECT_EQ(run({"ls", dir_ / "k.kaz", "--key", std::string(40, 'Q')}, RunOptions()).exitCode, 2);
  if (Exists(diag)) {
    const std::vector<uint8_t> lines = ReadFileBytes(diag);
    all.append(lines.begin(), lines.end());
  }
  // Without this check the searches below could pass simply because no diagnostics were written.
  EXPECT_NE(all.find("[KAZ][ERROR]"), std::string::npos) << "the -v runs should show diagnostics";
  EXPECT_EQ(all.find(secret), std::string::npos) << all;
  EXPECT_EQ(all.find("Another-Private-Key-55"), std::string::npos) << all;
  EXPECT_EQ(all.find(std::string(40, 'Q')), std::string::npos) << all;
}

// Takes one pack through three keys: old, new and the built-in default. A rekey with the wrong
// current key must fail and leave the pack as it was, which the next rekey shows by succeeding
// with the old key.
TEST_F(ToolErrors, RekeyNeedsTheOldKeyAndLeavesFilesReadable) {
  RunResult r = RunKaz({"pack", dir_ / "src", dir_ / "k.kaz", "--filter", "aes", "--slice", "8K", "--key", "old"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = RunKaz({"rekey", dir_ / "k.kaz", "--key", "wrong", "--new-key", "new"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("code 2 WrongKey"), std::string::npos) << r.err;
  // The new key comes from the environment this time and the old one from the option, so the two
  // sources must not be mixed up.
  RunOptions newKey;
  newKey.set["KAZ_NEW_KEY"] = "new";
  r = RunKaz({"rekey", dir_ / "k.kaz", "--key", "old"}, newKey);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(RunKaz({"ls", dir_ / "k.kaz", "--key", "old"}).exitCode, 1);
  r = RunKaz({"extract", dir_ / "k.kaz", dir_ / "out", "--key", "new"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Comparing the extracted tree with the source shows that the encrypted, sliced files can be
  // read under the new key, not just listed.
  EXPECT_EQ(ReadTree(dir_ / "out"), ReadTree(dir_ / "src"));
  // Back to the built-in default key: no new key given.
  r = RunKaz({"rekey", dir_ / "k.kaz", "--key", "new"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = RunKaz({"verify", dir_ / "k.kaz"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  r = RunKaz({"info", "--json", dir_ / "k.kaz"});
  EXPECT_NE(r.out.find("\"customKey\": false"), std::string::npos) << r.out;
}

// Damages the descriptor table and expects commands that read it to fail with the pack's name and
// a code, instead of showing part of the entries.
TEST_F(ToolErrors, DamagedTablesAreReportedByEveryReader) {
  std::vector<uint8_t> bytes = ReadFileBytes(pack());
  // The header holds the offset of the descriptor table at byte 32 and its size at byte 40, both
  // little-endian. These positions are written out here, so a change of the header layout has to
  // be followed in this test.
  const uint64_t fdtOffset = Le64(bytes, 32);
  const uint32_t fdtSize = Le32(bytes, 40);
  // An entry takes 55 bytes. More than 110 means that the second entry is complete, so the flipped
  // bytes, 65 to 72 from the start of the table, lie inside it.
  ASSERT_GT(fdtSize, 55u * 2);
  ASSERT_LE(fdtOffset + fdtSize, bytes.size());
  // Flip bytes inside the encrypted part of the second descriptor entry.
  for (size_t i = 0; i < 8; ++i) bytes[fdtOffset + 55 + 10 + i] ^= 0x5A;
  WriteFileBytes(pack(), bytes);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"verify", pack()}, {"ls", pack()}, {"extract", pack(), dir_ / "out"},
                                              {"cat", pack(), "a.txt"}, {"info", pack()}}) {
    const RunResult r = RunKaz(args);
    EXPECT_EQ(r.exitCode, 1) << args[0];
    EXPECT_NE(r.err.find(pack() + ": "), std::string::npos) << args[0] << ": " << r.err;
    EXPECT_NE(r.err.find("(code "), std::string::npos) << args[0] << ": " << r.err;
  }
  // The other commands may word the failure in their own way; verify must name the checksum of the
  // entry as the cause.
  EXPECT_NE(RunKaz({"verify", pack()}).err.find("code 19 FdtEntryCrc"), std::string::npos);
}

// Damages the stored bytes of one file and leaves the tables intact, so the pack still opens and
// the error belongs to that file alone.
TEST_F(ToolErrors, DamagedFileDataIsReportedPerFile) {
  // a.txt is stored first (the tree is stored in name order), in the first block at the data
  // start; break its compressed stream (a few bytes long).
  std::vector<uint8_t> bytes = ReadFileBytes(pack());
  // Byte 16 of the header holds the offset where the blocks begin. The comparison that follows
  // makes sure that a block header really lies there before bytes are changed relative to it.
  const uint64_t dataStart = Le64(bytes, 16);
  ASSERT_EQ(std::memcmp(bytes.data() + dataStart, "data", 4), 0);
  // A block begins with 16 bytes of header: the tag, the unit count and the offset of the next
  // block. Skipping them damages the payload and keeps the chain intact; with a data start of
  // 4096, bytes 4112 to 4119 are inverted.
  for (size_t i = 0; i < 8; ++i) bytes[dataStart + 16 + i] ^= 0xFF;
  WriteFileBytes(pack(), bytes);

  RunResult r = RunKaz({"verify", pack()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find(pack() + ": a.txt: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(code "), std::string::npos) << r.err;
  // The damage must not spread in the report: the untouched big.bin is not mentioned, though
  // verify still counts all three files.
  EXPECT_EQ(r.err.find("big.bin"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("3 files"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 problem"), std::string::npos) << r.out;

  // extract still writes the good files and leaves no partial copy of the bad one.
  r = RunKaz({"extract", pack(), dir_ / "out"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("a.txt"), std::string::npos) << r.err;
  const Tree expected = {{"big.bin", std::vector<uint8_t>(50000, 'z')}, {"sub/", {}}, {"sub/c.txt", {'c'}}};
  EXPECT_EQ(ReadTree(dir_ / "out"), expected);
}

// Extracting over an older copy of the tree: a file that cannot be read from the pack keeps the
// content it had instead of being emptied or removed, the others are replaced (keeping their
// permission bits), and nothing else is left in the directories.
TEST_F(ToolErrors, ExtractOverAnOldTreeKeepsEveryFileItCannotReplace) {
  std::vector<uint8_t> bytes = ReadFileBytes(pack());
  const uint64_t dataStart = Le64(bytes, 16);
  ASSERT_EQ(std::memcmp(bytes.data() + dataStart, "data", 4), 0);
  for (size_t i = 0; i < 8; ++i) bytes[dataStart + 16 + i] ^= 0xFF;  // a.txt's stream
  WriteFileBytes(pack(), bytes);
  // The old big.bin is longer than the packed one, 70000 bytes against 50000, so a replacement
  // that did not shorten it would leave a tail of old bytes. sub/only_here.txt is not in the pack
  // and must survive.
  const Tree old = {{"a.txt", {'o', 'l', 'd'}}, {"big.bin", std::vector<uint8_t>(70000, 'o')}, {"sub/", {}},
                    {"sub/c.txt", {'o'}}, {"sub/only_here.txt", {'k'}}};
  WriteTree(dir_ / "out", old);
#ifndef _WIN32
  const std::string big = dir_ / "out/big.bin";
  // The execute bit serves as a mark: a newly created data file does not normally have it, so
  // finding it afterwards shows that the permissions were carried over.
  std::filesystem::permissions(big, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
#endif

  const RunResult r = RunKaz({"extract", pack(), dir_ / "out"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("a.txt"), std::string::npos) << r.err;
  // a.txt keeps its old content because its stream is damaged, while big.bin and sub/c.txt now
  // have the content of the pack.
  const Tree expected = {{"a.txt", {'o', 'l', 'd'}}, {"big.bin", std::vector<uint8_t>(50000, 'z')}, {"sub/", {}},
                         {"sub/c.txt", {'c'}}, {"sub/only_here.txt", {'k'}}};
  EXPECT_EQ(ReadTree(dir_ / "out"), expected);
#ifndef _WIN32
  EXPECT_NE(std::filesystem::status(big).permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::none);
#endif
}

// Builds a block chain that points to itself. verify has to end and report it instead of following
// the chain for as long as the file size asks for more data.
TEST_F(ToolErrors, AChainThatLoopsIsReportedByVerify) {
  std::vector<uint8_t> big(50000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + i / 251);
  WriteTree(dir_ / "plain", {{"a.txt", {'a', '\n'}}, {"big.bin", big}, {"c.txt", {'c'}}});
  const std::string loop = dir_ / "loop.kaz";
  ASSERT_EQ(RunKaz({"pack", dir_ / "plain", loop, "--filter", "none", "--unit", "512"}).exitCode, 0);
  // big.bin is stored in one block of many units; cut that block to one unit whose next block
  // is itself, so that following the chain comes back to the same payload again and again.
  std::vector<uint8_t> bytes = ReadFileBytes(loop);
  const uint64_t dataStart = Le64(bytes, 16);
  const uint32_t unit = Le32(bytes, 8);
  const uint64_t fdtOffset = Le64(bytes, 32);
  // Zero means that no block has been chosen yet; it cannot be a real choice, since the walk
  // starts at the data start, behind the header.
  uint64_t largest = 0;
  // The blocks lie end to end from the data start to the descriptor table, so the unit count of a
  // block times the unit size leads to the next one. The count is widened first, so the product is
  // computed in 64 bits.
  for (uint64_t at = dataStart; at < fdtOffset; at += static_cast<uint64_t>(Le32(bytes, at + 4)) * unit) {
    ASSERT_EQ(std::memcmp(bytes.data() + at, "data", 4), 0);
    if (largest == 0 || Le32(bytes, at + 4) > Le32(bytes, largest + 4)) largest = at;
  }
  // Confirms that the chosen block is big enough to be the one of big.bin: 50000 bytes and 16 of
  // header need 98 units of 512, which is 50176 bytes.
  ASSERT_GT(Le32(bytes, largest + 4) * unit, big.size());
  // The count is little-endian, so a low byte of 1 and three zero bytes make it one unit. The
  // eight bytes after it, the offset of the next block, are then set to the block's own offset.
  bytes[largest + 4] = 1;
  bytes[largest + 5] = bytes[largest + 6] = bytes[largest + 7] = 0;
  for (int i = 0; i < 8; ++i) bytes[largest + 8 + i] = static_cast<uint8_t>(largest >> (8 * i));
  WriteFileBytes(loop, bytes);

  const RunResult r = RunKaz({"verify", loop});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find(loop + ": big.bin: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("code 22 BadBlockTag"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("a.txt"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("3 files"), std::string::npos) << r.out;
  // The layout check finds the loop as well, before any read.
  EXPECT_NE(r.err.find(loop + ": big.bin: its chain comes back to its block at offset " + std::to_string(largest)),
            std::string::npos)
      << r.err;
  // The same loop is counted twice, once by the layout check and once by reading the file.
  EXPECT_NE(r.out.find("2 problems"), std::string::npos) << r.out;
}

// Lists the pack with a wrong key, so that the library has an error to report, and checks where
// its lines go without -v, with -v and with an output file.
TEST_F(ToolErrors, DiagnosticLinesOnlyWithVerbose) {
  RunResult r = RunKaz({"ls", pack(), "--key", "wrong"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.find("[KAZ]"), std::string::npos) << r.err;
  // With -v they join the tool's own lines on POSIX; on Windows they go to the debugger only.
  const bool onStderr = kLibraryLinesOnStderr;
  r = RunKaz({"ls", pack(), "--key", "wrong", "-v"});
  EXPECT_EQ(r.err.find("[KAZ][ERROR]") != std::string::npos, onStderr) << r.err;
  // The switch is accepted before the command as well as after it, with the same effect.
  r = RunKaz({"-v", "ls", pack(), "--key", "wrong"});
  EXPECT_EQ(r.err.find("[KAZ][ERROR]") != std::string::npos, onStderr) << r.err;
  // Lines the user sends to a file stay there.
  RunOptions toFile;
  toFile.set["KAZ_DEBUG_OUTPUT"] = dir_ / "diag.log";
  r = RunKaz({"ls", pack(), "--key", "wrong"}, toFile);
  EXPECT_EQ(r.err.find("[KAZ]"), std::string::npos) << r.err;
  const std::vector<uint8_t> log = ReadFileBytes(dir_ / "diag.log");
  EXPECT_NE(std::string(log.begin(), log.end()).find("[KAZ][ERROR]"), std::string::npos);
}

// A bar redraws its line with a carriage return, so that character is what tells whether one was
// drawn. The commands first run without a terminal and then, where the system can provide one,
// again with standard error on it.
TEST_F(ToolErrors, ProgressBarsOnlyOnATerminal) {
  // The second pack is copied by the library, whose progress reaches the bar file by file.
  const std::vector<std::vector<std::string>> commands = {
      {"pack", dir_ / "src", dir_ / "q.kaz"},
      {"pack", dir_ / "src", dir_ / "c.kaz", "--type", "1", "--slice", "4M"},
      {"verify", dir_ / "q.kaz"},
      {"extract", dir_ / "q.kaz", dir_ / "out"}};
  // The order of the list matters: verify and extract read the q.kaz that the first command
  // writes.
  for (const auto& args : commands) {
    const RunResult r = RunKaz(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "") << args[0];
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << args[0];
  }
  if (!kTerminalAvailable) GTEST_SKIP() << "no terminal to give the tool on this system";
  RunOptions terminal;
  terminal.stderrTerminal = true;
  // The packs of the first round are removed so that the pack commands create them anew; out/
  // stays and is extracted over.
  RemovePath(dir_ / "q.kaz");
  RemovePath(dir_ / "c.kaz");
  for (const auto& args : commands) {
    const RunResult r = RunKaz(args, terminal);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find('\r'), std::string::npos) << args[0] << ": " << r.err;
    EXPECT_NE(r.err.find("100%"), std::string::npos) << args[0] << ": " << r.err;
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << args[0];
  }
}

// The reverse of Le32: a value of 3 is stored as the bytes 03 00 00 00. The four bytes must
// already exist, as the vector is not grown.
void Store32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// The reverse of Le64, used to redirect the next-block field of a block header.
void Store64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// The blocks of a pack written in one go, as they lie from the data start: the tree is stored in
// name order, one block per file.
std::vector<uint64_t> BlocksInOrder(const std::vector<uint8_t>& bytes) {
  // Held in 64 bits so that the step of the loop, unit count times unit size, is not computed in
  // 32 bits.
  const uint64_t unit = Le32(bytes, 8);
  std::vector<uint64_t> blocks;
  for (uint64_t at = Le64(bytes, 16); at < Le64(bytes, 32); at += Le32(bytes, at + 4) * unit) {
    EXPECT_EQ(std::memcmp(bytes.data() + at, "data", 4), 0);
    // The EXPECT above records a failure but does not stop, so the walk is ended here. A unit
    // count of zero has to end it too, because the offset would no longer advance.
    if (std::memcmp(bytes.data() + at, "data", 4) != 0 || Le32(bytes, at + 4) == 0) break;
    blocks.push_back(at);
  }
  return blocks;
}

// Layouts that only the layout check finds: the files read back without an error (or not all of
// them), yet a writable load refuses the pack or drops its free list. verify names each fault,
// in its lines and in --json, and info does not count live data as free.
TEST_F(ToolErrors, VerifyReportsEveryLayoutFault) {
  // With units of 512 and a block header of 16 bytes the files take 2, 1, 4 and 1 units, so their
  // blocks begin 0, 1024, 1536 and 3584 bytes after the data start. The edits below depend on
  // this; for example, giving a.bin three units makes its block cover that of b.bin.
  WriteTree(dir_ / "plain", {{"a.bin", std::vector<uint8_t>(600, 'a')},
                             {"b.bin", std::vector<uint8_t>(300, 'b')},
                             {"c.bin", std::vector<uint8_t>(2000, 'c')},
                             {"d.bin", std::vector<uint8_t>(100, 'd')}});
  struct Case {
    const char* what;
    bool removeB;  // b.bin is removed first, so that its block is the free list
    std::function<void(std::vector<uint8_t>&, const std::vector<uint64_t>&)> edit;
    std::vector<std::string> expected;  // in the problem lines
    std::string kind;                   // in --json
  };
  const Case cases[] = {
      {"two files share a block", false,
       [](std::vector<uint8_t>& b, const std::vector<uint64_t>& blocks) { Store32(b, blocks[0] + 4, 3); },
       {"a.bin: its block at offset ", "shares bytes with the block of b.bin at offset "}, "overlap"},
      {"a chain goes on in another file's block", false,
       [](std::vector<uint8_t>& b, const std::vector<uint64_t>& blocks) {
         // c.bin's block cut to one unit, continued by a block header put into a.bin's payload.
         Store32(b, blocks[2] + 4, 1);
         // The chain of c.bin now goes on in the second unit of a.bin, where a valid header of
         // four units is written. The chain has room for 496 + 2032 payload bytes, more than the
         // 2000 of c.bin, so it is long enough and the shared bytes are what is wrong.
         Store64(b, blocks[2] + 8, blocks[0] + 512);
         std::memcpy(b.data() + blocks[0] + 512, "data", 4);
         Store32(b, blocks[0] + 512 + 4, 4);
         Store64(b, blocks[0] + 512 + 8, 0);
       },
       {"a.bin: its block at offset ", "shares bytes with the block of c.bin at offset "}, "overlap"},
      {"a chain goes on inside another file's payload", false,
       [](std::vector<uint8_t>& b, const std::vector<uint64_t>& blocks) {
         // The same redirection without a header at the target: the chain arrives among the
         // letters of a.bin's payload, which carry no block tag, so the fault has a kind of its
         // own.
         Store32(b, blocks[2] + 4, 1);
         Store64(b, blocks[2] + 8, blocks[0] + 512);
       },
       {"c.bin: its chain goes on at offset ", ", inside the block of a.bin at offset "}, "inside"},
      {"a free block reaches into a live file", true,
       [](std::vector<uint8_t>& b, const std::vector<uint64_t>&) {
         // Byte 24 of the header holds the offset of the first free block, here the one b.bin had.
         // Two units instead of one stretch it from 1024 up to 2048, over the start of c.bin at
         // 1536.
         const uint64_t free = Le64(b, 24);
         Store32(b, free + 4, 2);
       },
       {"the free block at offset ", " overlaps the block of c.bin at offset "}, "free"},
  };
  for (const Case& c : cases) {
    const std::string pack = dir_ / "layout.kaz";
    // Every case edits a newly written pack, so no damage carries over from the case before.
    RemovePath(pack);
    ASSERT_EQ(RunKaz({"pack", dir_ / "plain", pack, "--filter", "none", "--unit", "512"}).exitCode, 0);
    if (c.removeB) {
      ASSERT_EQ(RunKaz({"rm", pack, "b.bin"}).exitCode, 0) << c.what;
    }
    std::vector<uint8_t> bytes = ReadFileBytes(pack);
    const std::vector<uint64_t> blocks = BlocksInOrder(bytes);
    // The block of a removed file keeps its place and its header, so four blocks are found in that
    // case as well and the indices mean the same files.
    ASSERT_EQ(blocks.size(), 4u) << c.what;
    c.edit(bytes, blocks);
    WriteFileBytes(pack, bytes);

    RunResult r = RunKaz({"verify", pack});
    EXPECT_EQ(r.exitCode, 1) << c.what << ": " << r.out << r.err;
    // One line names the fault: the first text after the pack's name, the second after it.
    const size_t line = r.err.find(pack + ": " + c.expected[0]);
    EXPECT_NE(line, std::string::npos) << c.what << ": " << r.err;
    if (line != std::string::npos) {
      const size_t second = r.err.find(c.expected[1], line);
      // find returns npos, the largest value, when the second text is missing, so the comparison
      // fails then too and not just when the text is on a later line.
      EXPECT_LT(second, r.err.find('\n', line)) << c.what << ": " << r.err;
    }
    EXPECT_EQ(r.err.find("[KAZ]"), std::string::npos) << c.what << ": " << r.err;
    r = RunKaz({"verify", pack, "--json"});
    EXPECT_EQ(r.exitCode, 1) << c.what;
    EXPECT_NE(r.out.find("\"kind\": \"" + c.kind + "\""), std::string::npos) << c.what << ": " << r.out;
    EXPECT_EQ(r.out.find("\"problemCount\": 0"), std::string::npos) << c.what << ": " << r.out;
    if (c.removeB) {
      // The stretched free block overlaps live data, so info must report no free bytes at all
      // rather than the two units the block claims.
      r = RunKaz({"info", pack, "--json"});
      EXPECT_NE(r.out.find("\"freeBytes\": 0,"), std::string::npos) << c.what << ": " << r.out;
    }
  }
}

// p.kaz and p.pak share the backup name of other writers, p_KAZ_BAK.tmp. A backup there of p.pak
// does not repair p.kaz: it stays marked, it and the backup byte for byte as they were; p.pak is
// repaired from it.
TEST_F(ToolErrors, APackIsNotRepairedFromTheBackupOfAnotherPack) {
  // The two packs hold different file names, so a listing shows whose tables were used.
  WriteTree(dir_ / "other", {{"only_in_pak.txt", {'o'}}});
  const std::string pak = dir_ / "p.pak";
  ASSERT_EQ(RunKaz({"pack", dir_ / "other", pak}).exitCode, 0);
  std::vector<uint8_t> pakBytes = ReadFileBytes(pak);
  ASSERT_EQ(Le64(pakBytes, 24), 0u);  // no free blocks: the backup is header and tables
  std::vector<uint8_t> backup = pakBytes;
  // Cuts out what lies between the 156 bytes of header and the descriptor table, so that the
  // tables follow the header directly. If the table starts at 4608, bytes 156 to 4607 go.
  backup.erase(backup.begin() + 156, backup.begin() + static_cast<ptrdiff_t>(Le64(pakBytes, 32)));
  const std::string backupPath = dir_ / "p_KAZ_BAK.tmp";
  WriteFileBytes(backupPath, backup);

  std::vector<uint8_t> kazBytes = ReadFileBytes(pack());
  // Byte 89 is the mark that makes the next load look for a backup and repair the pack from it.
  kazBytes[89] = 1;
  WriteFileBytes(pack(), kazBytes);
  RunResult r = RunKaz({"ls", pack()});
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_NE(r.err.find("code 27 RepairFailed"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("only_in_pak.txt"), std::string::npos) << r.out;
  // The failed repair must write nothing. The backup has to survive as well, since the second half
  // of the test repairs p.pak from it.
  EXPECT_TRUE(ReadFileBytes(pack()) == kazBytes);
  EXPECT_TRUE(ReadFileBytes(backupPath) == backup);

  // Now the pack that the backup belongs to is marked in the same way; with the same backup file,
  // the repair succeeds and the command goes on to list the entries.
  pakBytes[89] = 1;
  WriteFileBytes(pak, pakBytes);
  r = RunKaz({"ls", pak});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("only_in_pak.txt"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("repaired from its backup"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kaztest

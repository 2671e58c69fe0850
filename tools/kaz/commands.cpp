/*
 * Holds the command line as data and turns that data into help text. Each row of the command table
 * joins a name, its help texts, the options it takes, the least and greatest number of positionals
 * and the function that runs it. Lookup by name, the general help and the help of one command read
 * the same table, so a new row is found and described without other code. Handlers such as
 * RunReorder index their first positionals unchecked and count on the numbers in their row.
 */
#include "commands.h"

#include <cstdint>

namespace kaztool {

namespace {

// An option is its long name, a short letter or 0 for none, the word that stands for its value, or
// nullptr for a flag without one, and its help text. The text here points to what is listed after
// it, so kKeyFile directly follows kKey in every row below.
const OptionSpec kKey{"key", 0, "TEXT", "the pack's key (visible to other users: prefer the next two)"};
const OptionSpec kKeyFile{"key-file", 0, "FILE", "read the key from FILE (one trailing line feed is dropped)"};
const OptionSpec kFilter{"filter", 0, "NAME", "filter of the files: none, zlib, lzma or aes (default: the pack type)"};
// K counts 1024, so the default 64K is 65536 bytes, or 16 times 4096, while 10000 lies between two
// multiples. 0 does not mean the default: it asks for files that are not cut at all.
const OptionSpec kSlice{"slice", 0, "BYTES",
                        "cut filtered files into slices of BYTES (a multiple of 4096; K, M suffixes; 0: whole; "
                        "default 64K)"};
// Used by pack, add, diff and apply. The extract row spells out a jobs option of its own, because
// there the threads read files and the default is at most 16.
const OptionSpec kJobs{"jobs", 'j', "N", "encode zlib and LZMA slices, and copied files, on N threads (default: one per processor)"};
const OptionSpec kJson{"json", 0, nullptr, "print JSON"};
const OptionSpec kLzmaX86{"lzma-x86", 0, "auto|off",
                          "LZMA: auto tries each input also with the x86 branch converter and keeps the smaller "
                          "stream; off encodes it as it is only (other stored bytes, about twice as fast)"};

// A macro and not a constant because the pack and add rows join it to their own text by placing
// string literals side by side, which works only with literals. The reason for 64 KiB in numbers:
// a random 4 KiB read decodes one slice, 16 times what was asked for, while a 4 MiB slice would
// decode 1024 times as much.
#define KAZ_STREAM_HELP                                                                              \
  "Every file is created with the asked filter and slice size and its content copied in by the\n" \
  "library: read in pieces, never whole, and a directory tree without links or left-out\n"       \
  "entries is encoded on all -j threads at once. Without --slice, filtered files are cut into\n"  \
  "slices of 64 KiB (a random 4 KiB read then decodes one slice, about a quarter of the cost of\n" \
  "4 MiB slices or whole files, for packs about 0.5% larger) and plain files are not sliced.\n"

// Shared by the general help and the help of each command that takes a key, so the order of
// precedence is told in one place: with both --key-file and KAZ_KEY given, the file is used. It
// ends in a line feed, and both callers go on directly behind it.
const char kKeyHelp[] =
    "Keys: --key-file FILE, --key TEXT or the environment variable KAZ_KEY, in that order;\n"
    "without any of them the library's built-in default key applies. A key is never printed.\n";

}  // namespace

const std::vector<OptionSpec>& CommonOptions() {
  // A static inside the function is built at the first call, once even when threads race for it,
  // and does not depend on the order in which the static objects of different source files are set
  // up.
  static const std::vector<OptionSpec> options = {
      {"help", 'h', nullptr, "show this help"},
      {"verbose", 'v', nullptr, "show the library's diagnostic lines"},
      {"lib", 0, "PATH", "load the library from PATH (default: $KAZ_LIBRARY, libKAZ.so beside kaz)"},
  };
  return options;
}

const std::vector<CommandSpec>& Commands() {
  // SIZE_MAX stands for no upper limit, as in rm, reorder and record. Optional words of a synopsis
  // widen the range: extract takes PACK DEST or PACK PATH DEST, so 2 to 3. record asks for only 2
  // although it needs paths, since --from can supply them. Handlers ask for options by name, such
  // as "from" or "order", so one renamed here must be renamed there. The order of the rows is the
  // order in which ToolHelp lists them.
  static const std::vector<CommandSpec> commands = {
      {"pack", "DIR PACK [--filter none|zlib|lzma|aes] [--slice BYTES] [--unit BYTES] [--type 0|1|2] [-j N]",
       "build a new pack from a directory tree",
       "Creates PACK (which must not exist) and stores every file and directory below DIR in it.\n"
       "--type sets the pack's default filter (0 none, 1 zlib, 2 lzma; default 1), which files get\n"
       "unless --filter names one. --unit sets the allocation unit (a multiple of 512, default\n"
       "512: every file takes whole units, so small units keep packs of small files small). On failure\n"
       "the half-built pack is removed.\n"
       "The pack is built beside PACK as PACK.part-* and takes the name PACK only when complete,\n"
       "so PACK never names a half-built pack; what a killed run left is removed by the next one.\n"
       "Symbolic links to files are followed. A link to a directory is followed unless it leads\n"
       "into DIR itself or to a directory it lies inside of (a loop). Such links, dangling links\n"
       "and special files are skipped; of names that differ only in case (a pack ignores ASCII\n"
       "case) the first in name order is stored. Each is named, and the pack is completed with\n"
       "exit status 1 (\"completed with problems\").\n" KAZ_STREAM_HELP,
       {kFilter, kSlice, kJobs, kLzmaX86,
        {"unit", 0, "BYTES", "allocation unit of the pack, a multiple of 512 (default 512)"},
        {"type", 0, "0|1|2", "the pack's default filter: 0 none, 1 zlib, 2 lzma (default 1)"},
        kKey, kKeyFile},
       2, 2, RunPack},
      {"ls", "PACK [PATH] [-l] [--json]", "list the entries of a pack",
       "Lists PATH (default: the whole pack) and everything below it, depth first.\n"
       "-l adds the size, filter, slice size and file index of each entry.\n"
       "Control characters in names are shown as backslash escapes (\\n, \\t, \\x1b, ...) and a\n"
       "backslash as \\\\; --json escapes them as JSON does.\n",
       {{"long", 'l', nullptr, "long listing: type, size, filter, slice size, file index"}, kJson, kKey,
        kKeyFile},
       1, 2, RunLs},
      {"cat", "PACK PATH", "write a file of a pack to standard output", "", {kKey, kKeyFile}, 2, 2, RunCat},
      {"extract", "PACK [PATH] DEST", "extract a pack, or a part of it, into a directory",
       "Writes PATH (default: the whole pack) below the directory DEST, which is created when\n"
       "missing; entries keep their path inside the pack (PACK dir/a.txt DEST gives\n"
       "DEST/dir/a.txt). An existing file is replaced only once its new content is complete, so\n"
       "one that cannot be extracted stays as it was. Files are read on -j threads at once, each\n"
       "in pieces of at most 1 MiB.\n",
       {{"jobs", 'j', "N", "read files on N threads (default: one per processor, at most 16)"}, kKey, kKeyFile},
       2, 3, RunExtract},
      {"add", "PACK SRC [PATH] [--filter NAME] [--slice BYTES] [-j N]", "add a file or a directory tree to a pack",
       "Stores SRC (a file or a directory with everything below it) in PACK at PATH (default:\n"
       "the name of SRC at the pack's root). Files that exist in the pack are replaced; missing\n"
       "parent directories are created. A file is replaced only once its new content is stored:\n"
       "when storing fails (a full disk), the pack keeps the old file and a new one is not left\n"
       "behind, the summary counts what was stored and the exit status is 1.\n"
       "Links, special files and names that differ only in case\n"
       "are handled as by pack: each one left out is named and the exit status is 1.\n" KAZ_STREAM_HELP,
       {kFilter, kSlice, kJobs, kLzmaX86, kKey, kKeyFile}, 2, 3, RunAdd},
      {"rm", "PACK PATH...", "remove files or directory trees from a pack",
       "Removes each PATH; a directory goes with everything below it. The root cannot be removed.\n",
       {kKey, kKeyFile}, 2, SIZE_MAX, RunRm},
      {"info", "PACK [--json]", "show a pack's header fields and its entry and byte counts",
       "Shows the pack's summary (version, pack type, key kind, unit size, data start, free bytes,\n"
       "identity) and, when the pack can be opened, its number of entries and content bytes.\n",
       {kJson, kKey, kKeyFile}, 1, 1, RunInfo},
      {"verify", "PACK [--json]", "read and decode every file of a pack",
       "Opens PACK, reads and decodes every file and reports each problem; the exit status is 1\n"
       "when there was any.\n"
       "The layout is checked too: blocks shared by two files or by one file twice, chains that\n"
       "run outside the data area or into another file's block, free blocks over live data.\n",
       {kJson, kKey, kKeyFile}, 1, 1, RunVerify},
      {"rekey", "PACK [--new-key-file FILE | --new-key TEXT]", "change the key of a pack",
       "Changes the key of PACK from its current key (--key-file, --key, KAZ_KEY) to the new key\n"
       "(--new-key-file, --new-key, KAZ_NEW_KEY; none of them: the built-in default key).\n"
       "Files stored with the aes filter are encrypted again under the new key.\n",
       {kKey, kKeyFile, {"new-key", 0, "TEXT", "the new key (visible to other users: prefer the next two)"},
        {"new-key-file", 0, "FILE", "read the new key from FILE"}},
       1, 1, RunRekey},
      {"upgrade", "PACK [--wide-names]", "convert a version-1 pack to the current format",
       "Rewrites PACK in place in format version 2. --wide-names: the old pack stores its names\n"
       "in UTF-16. --keep-backup keeps a copy of the old pack as PACK.v1.bak. A failed upgrade\n"
       "leaves the pack as it was.\n",
       {{"wide-names", 0, nullptr, "the version-1 pack stores UTF-16 names"},
        {"keep-backup", 0, nullptr, "keep PACK.v1.bak after a successful upgrade"}, kKey, kKeyFile},
       1, 1, RunUpgrade},
      {"reorder", "SEQFILE PACK...", "rewrite packs so their data lies in recorded access order",
       "Rewrites each PACK so that the files listed for it in the sequence file SEQFILE (see\n"
       "'kaz record') come first, in recorded order. The packs get a new identity; every pack\n"
       "takes the same key.\n"
       "The rewritten pack has no free space: reorder also compacts (see 'kaz compact'). The new\n"
       "pack is built as PACK.new and replaces PACK in one step, so PACK is always whole.\n",
       {kKey, kKeyFile}, 2, SIZE_MAX, RunReorder},
      {"compact", "PACK [--order SEQFILE]", "rewrite a pack without its free space",
       "Rewrites PACK without free blocks, keeping its files in the order of their file indices\n"
       "(the order they were stored in), each file's stored bytes, filter and slice size, and the\n"
       "pack's key, unit size, data start and pack type; the pack gets a new identity. --order\n"
       "SEQFILE puts the files recorded in SEQFILE first, in recorded order (as reorder does).\n"
       "Prints the bytes reclaimed. The new pack replaces PACK in one step, so PACK is always whole.\n",
       {{"order", 0, "SEQFILE", "put the files recorded in SEQFILE first, in recorded order"}, kKey, kKeyFile},
       1, 1, RunCompact},
      {"record", "SEQFILE PACK PATH... [--from FILE]", "write a sequence file by opening files of a pack",
       "Mounts PACK, opens each PATH through the root in the order given (a directory stands for\n"
       "every file below it) and writes the recorded access order to SEQFILE. --from FILE reads\n"
       "more paths from FILE, one per line.\n",
       {{"from", 0, "FILE", "read further paths from FILE, one per line"}, kKey, kKeyFile}, 2, SIZE_MAX,
       RunRecord},
      {"diff", "OLD NEW PATCH [--filter NAME] [--slice BYTES] [--type 0|1|2] [--unit BYTES] [-j N]",
       "make a patch pack that turns OLD's content into NEW's",
       "OLD and NEW are each a pack or a directory. PATCH, a new pack, holds every file of NEW that\n"
       "OLD lacks or whose content differs (compared by content, not dates), the directories they\n"
       "need, and a manifest (.kazpatch at its root) listing the paths OLD loses and the identity of\n"
       "OLD: the digest of its listing and the content hash of every file the patch replaces.\n"
       "From a pack NEW, files are carried as their stored bytes, and PATCH gets NEW's pack type,\n"
       "unit size and data start; from a directory, they are stored with --filter, --slice, --type\n"
       "and --unit as by pack. Content is compared on -j threads. The key applies to every pack.\n"
       "PATCH is an ordinary pack: it can be listed, verified, extracted and mounted over OLD.\n",
       {kFilter, kSlice, kJobs,
        {"unit", 0, "BYTES", "allocation unit of a patch made from a directory (default 512)"},
        {"type", 0, "0|1|2", "default filter of a patch made from a directory (default 1)"},
        kKey, kKeyFile},
       3, 3, RunDiff},
      {"apply", "PACK PATCH [-j N]", "apply a patch made by 'kaz diff' to its base in place",
       "In one writable session, checks that PACK is the base PATCH was made for (the same listing,\n"
       "and the content of every file the patch replaces), removes what the patch removes and\n"
       "stores every file it carries, as stored bytes. A pack that is not the base, also one the\n"
       "patch was applied to already, is refused before anything changes (exit status 1). The\n"
       "patch is applied whole or not at all: after a crash, or a failure such as a full disk, the\n"
       "pack's next load puts it back from its backup as it was, and the same apply can run again.\n",
       {kJobs, kKey, kKeyFile}, 2, 2, RunApply},
  };
  return commands;
}

// Looks a command up by its exact name: case counts, and an abbreviation such as "ver" finds
// nothing. An unknown name gives nullptr, which the caller has to check. The pointer leads into
// the static table, so it stays valid and is not to be freed.
const CommandSpec* FindCommand(const std::string& name) {
  for (const CommandSpec& c : Commands()) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

// Joins the usage, one line per command, the notes on keys, paths and exit status, and the common
// options. The status numbers told here have to agree with what the handlers return.
std::string ToolHelp() {
  std::string text =
      "Usage: kaz [-v] [--lib PATH] COMMAND [ARGS...]\n"
      "Builds, inspects and changes KAZ packs through the library.\n\nCommands:\n";
  for (const CommandSpec& c : Commands()) {
    std::string left = std::string("  ") + c.name;
    // Pads or cuts to a fixed column of 12: "  ls" gets 8 blanks and "  compact" gets 3. As resize
    // also shortens, a name of 10 letters would run straight into its summary and one of 11 would
    // lose its last letter; up to 9 letters keep at least one blank.
    left.resize(12, ' ');
    text += left + c.summary + "\n";
  }
  text +=
      "\n'kaz COMMAND --help' describes one command.\n\n" + std::string(kKeyHelp) +
      "Paths inside a pack are written with '/' (dir/file.txt). A pack stored inside a ZIP\n"
      "archive is named ARCHIVE.zip:PACK.kaz and can be read, not changed.\n"
      "Progress bars appear on long work when standard error is a terminal.\n"
      "Exit status: 0 success, 1 failure (for pack and add also: completed with problems),\n"
      "2 usage error.\n\nOptions:\n" +
      OptionsHelp(CommonOptions());
  return text;
}

// Builds the help of one command from its row. The summary gets its full stop here, so the
// summaries in the table are written without one. The synopsis is printed as it stands and is not
// checked against the options, so the two have to be kept in step by hand.
std::string CommandHelp(const CommandSpec& commandSpec) {
  std::string text = std::string("Usage: kaz ") + commandSpec.name + " " + commandSpec.synopsis + "\n" + commandSpec.summary + ".\n";
  // An empty description, as in the row of cat, would otherwise leave a stray blank line.
  if (*commandSpec.description != 0) text += std::string("\n") + commandSpec.description;
  bool takesKey = false;
  // Compares the full name as text, so "new-key" and "key-file" do not count; the std::string
  // keeps this from being a comparison of two pointers. rekey, which has all of them, matches
  // through its plain "key". A command without that option gets no key paragraph.
  for (const OptionSpec& o : commandSpec.options) takesKey = takesKey || std::string(o.longName) == "key";
  if (takesKey) text += std::string("\n") + kKeyHelp;
  text += "\nOptions:\n" + OptionsHelp(commandSpec.options) + OptionsHelp(CommonOptions());
  return text;
}

}  // namespace kaztool

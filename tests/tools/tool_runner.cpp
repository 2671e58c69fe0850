/*
 * Creates, reads back and removes the files and directory trees that the tests give to the tool.
 * Paths travel as UTF-8 strings and become filesystem paths at the point of use. WriteTree and
 * ReadTree share one map format, in which a trailing slash marks a directory, so a tree can be
 * written, packed, extracted and compared as a value. Reading or writing a file throws when it
 * fails to open, whereas the existence, removal and directory helpers do not report errors in
 * detail.
 */
#include "tool_runner.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

namespace kaztest {

namespace {

// Reads the bytes as UTF-8 on every system; a plain path constructor would use the native code
// page on Windows.
std::filesystem::path FsPath(const std::string& utf8) { return std::filesystem::u8path(utf8); }

// Collects the names first, so a directory is no longer being listed when the recursion enters the
// next. A root that cannot be opened yields an empty tree, the same as an empty directory.
void ReadTreeInto(const std::string& root, const std::string& prefix, Tree* tree) {
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(FsPath(root + "/" + prefix), ec)) {
    names.push_back(e.path().filename().u8string());
  }
  for (const std::string& name : names) {
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    // The status of the link itself is asked for, so a symbolic link to a directory is not
    // descended into and a loop cannot make the recursion endless.
    if (std::filesystem::is_directory(std::filesystem::symlink_status(FsPath(root + "/" + rel), ec))) {
      (*tree)[rel + "/"] = {};
      ReadTreeInto(root, rel, tree);
    } else {
      (*tree)[rel] = ReadFileBytes(root + "/" + rel);
    }
  }
}

}  // namespace

ScratchDir::ScratchDir() {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) throw std::runtime_error("no temporary directory");
  std::random_device seed;
  std::mt19937 rng(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[40];
    std::snprintf(name, sizeof name, "kaz_tools_test_%08x", static_cast<unsigned>(rng()));
    const std::filesystem::path candidate = base / name;
    // Returns false when the name is already taken, for instance by another test process, and the
    // next attempt draws a new one.
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate.u8string();
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

// Gives the owner full rights on each entry first, since a test may leave directories whose
// content cannot be listed or deleted. This happens before the iterator advances, which is when it
// opens the directory. Error codes are used throughout so that the destructor does not throw.
ScratchDir::~ScratchDir() {
  std::error_code ec;
  const std::filesystem::path top = FsPath(path_);
  std::filesystem::recursive_directory_iterator it(top, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
  }
  std::filesystem::remove_all(top, ec);
}

// Does not follow links, so a dangling symbolic link counts as existing.
bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(FsPath(path), ec));
}

// Removes a file or an empty directory, not a filled one. False means either that nothing was
// there or that the removal failed.
bool RemovePath(const std::string& path) {
  std::error_code ec;
  return std::filesystem::remove(FsPath(path), ec);
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(FsPath(path), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(FsPath(path), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

void MakeDirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(FsPath(path), ec);
}

Tree ReadTree(const std::string& root) {
  Tree tree;
  ReadTreeInto(root, "", &tree);
  return tree;
}

// Parent directories are made as needed and need no entry of their own. ReadTree does list them,
// so a tree meant for comparison must name them.
void WriteTree(const std::string& root, const Tree& tree) {
  MakeDirs(root);
  for (const auto& [rel, content] : tree) {
    if (!rel.empty() && rel.back() == '/') {
      MakeDirs(root + "/" + rel.substr(0, rel.size() - 1));
    } else {
      const size_t cut = rel.find_last_of('/');
      if (cut != std::string::npos) MakeDirs(root + "/" + rel.substr(0, cut));
      WriteFileBytes(root + "/" + rel, content);
    }
  }
}

Tree MixedTree(uint32_t seed, size_t files) {
  // Raw generator output with a remainder is the same on each standard library, unlike the
  // standard distributions. An added or moved draw changes all content after it.
  std::mt19937 rng(seed);
  static const char* const kDirs[] = {"", "maps/", "maps/town/", "sound/", "données/", "ui/icons/", "scripts/"};
  static const char* const kWords[] = {"local", "function", "return", "end", "if", "then", "player", "score"};
  Tree tree;
  // Each directory used below is entered here, even if no file lands in it, so that the map equals
  // what ReadTree returns.
  tree["empty_dir/"] = {};
  tree["ui/"] = {};
  tree["maps/"] = {};
  tree["sound/"] = {};
  tree["données/"] = {};
  tree["scripts/"] = {};
  tree["maps/town/"] = {};
  tree["ui/icons/"] = {};
  for (size_t i = 0; i < files; ++i) {
    const std::string dir = kDirs[rng() % (sizeof kDirs / sizeof kDirs[0])];
    std::vector<uint8_t> content;
    std::string name;
    // The kind follows the index, so any six files in a row cover all six kinds.
    switch (i % 6) {
      case 0: {  // text, compresses well
        name = "script_" + std::to_string(i) + ".lua";
        const size_t words = rng() % 3000;
        for (size_t w = 0; w < words; ++w) {
          const std::string word = kWords[rng() % 8];
          content.insert(content.end(), word.begin(), word.end());
          content.push_back(w % 12 == 11 ? '\n' : ' ');
        }
        break;
      }
      case 1: {  // random bytes, incompressible
        name = "blob_" + std::to_string(i) + ".bin";
        content.resize(rng() % 70000);
        for (uint8_t& b : content) b = static_cast<uint8_t>(rng());
        break;
      }
      case 2:  // zeros, sizes around 4096-byte boundaries
        name = "zero_" + std::to_string(i) + ".dat";
        // One to four blocks, less one byte, exact or plus one: 4095, 4096 or 4097 at the low end,
        // 16385 at most.
        content.assign(4096 * (1 + rng() % 4) + (rng() % 3) - 1, 0);
        break;
      case 3:  // empty
        name = "empty_" + std::to_string(i);
        break;
      case 4:  // one byte
        name = "tiny_" + std::to_string(i) + ".txt";
        content.push_back(static_cast<uint8_t>('a' + i % 26));
        break;
      default: {  // half repetitive, half random
        name = "mix_é_" + std::to_string(i) + ".pak";
        content.resize(rng() % 150000);
        for (size_t k = 0; k < content.size(); ++k) {
          // Runs of 512 bytes alternate: 0 to 511 repeat with period 7, 512 to 1023 are random.
          content[k] = (k / 512) % 2 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(k % 7);
        }
      }
    }
    // The index in each name keeps two files from sharing a key.
    tree[dir + name] = content;
  }
  return tree;
}

}  // namespace kaztest

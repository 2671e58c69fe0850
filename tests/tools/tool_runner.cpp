/*
 * Runs the tool under test in a child process with a controlled environment, collects both output
 * streams and the exit code, and makes, reads back and deletes the directory trees that tests
 * compare. RunKaz gets the environment from ChildEnvironment and passes both streams through Drain
 * until each one closes. Trees move between memory and disk as a map in which a key ending in '/'
 * is a directory: MixedTree makes such a map, WriteTree stores it, and ReadTree brings it back in
 * the same form, so two maps can be compared directly.
 */
#include "tool_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

extern char** environ;

namespace kaztest {

namespace {

// The order of steps sets the priority: the erasures and KAZ_LIBRARY come before the options, so a
// test can still override them, and a name in both unset and set ends up set.
std::vector<std::string> ChildEnvironment(const RunOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const size_t eq = entry.find('=');
    // Only the first '=' splits an entry, so a value may contain more of them. An entry without
    // '=' is dropped.
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  env.erase("KAZ_KEY");
  env.erase("KAZ_NEW_KEY");
  env.erase("KAZ_DEBUG_OUTPUT");
  env["KAZ_LIBRARY"] = KAZ_LIBRARY_PATH;
  for (const std::string& name : options.unset) env.erase(name);
  for (const auto& [name, value] : options.set) env[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// Does one read per call, so that poll decides which stream is served next. EINTR and EAGAIN leave
// *open true and the caller tries again; end of file or another error clears it.
void Drain(int fd, std::string* into, bool* open) {
  char buffer[65536];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) {
    into->append(buffer, static_cast<size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    *open = false;  // EIO on a pseudo-terminal whose other side is closed
  }
}

}  // namespace

RunResult RunKaz(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argvStore{KAZ_TOOL_PATH};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  // execve needs arrays of mutable pointers ended by a null. They point into argvStore and
  // envStore, so neither may change once the pointers are taken.
  std::vector<char*> argv;
  for (std::string& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = ChildEnvironment(options);
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  int outPipe[2], errPipe[2] = {-1, -1};
  int master = -1, slave = -1;
  if (::pipe(outPipe) != 0) throw std::runtime_error("pipe");
  if (options.stderrTerminal) {
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
  } else if (::pipe(errPipe) != 0) {
    throw std::runtime_error("pipe");
  }
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // With /dev/null as standard input, a tool that reads it sees the end of file at once instead
    // of waiting for a terminal.
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(outPipe[1], 1);
    ::dup2(options.stderrTerminal ? slave : errPipe[1], 2);
    // 126 reports a failed chdir and 127 a failed execve. _exit is used because exit would flush
    // stdio buffers and run exit handlers that the fork copied from the test process.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  int errRead;
  // The parent has to close its own copy of each write side: a reader sees the end of a stream
  // only when no writer is left.
  if (options.stderrTerminal) {
    ::close(slave);
    errRead = master;
  } else {
    ::close(errPipe[1]);
    errRead = errPipe[0];
  }
  RunResult result;
  bool outOpen = true, errOpen = true;
  // Both streams are watched together. Reading one to its end first could hang, because a child
  // blocked on the other, full pipe would never finish.
  while (outOpen || errOpen) {
    pollfd fds[2];
    nfds_t n = 0;
    if (outOpen) fds[n++] = {outPipe[0], POLLIN, 0};
    if (errOpen) fds[n++] = {errRead, POLLIN, 0};
    // Sanitizer builds are slow: allow a quiet child many minutes, then end it so a hung tool
    // fails its test instead of losing its output.
    const int ready = ::poll(fds, n, 600000);
    if (ready < 0 && errno == EINTR) continue;
    // Zero means the time ran out, a negative value that poll failed. Either way the child is
    // killed, so that the waitpid below returns.
    if (ready <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      // POLLHUP has to count as well: a closed pipe with nothing left may report only that, and it
      // takes a read to clear the open flag.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      // The descriptor is compared, not the index, because standard error moves to slot 0 once
      // standard output has closed.
      if (fds[i].fd == outPipe[0]) Drain(outPipe[0], &result.out, &outOpen);
      else Drain(errRead, &result.err, &errOpen);
    }
  }
  ::close(outPipe[0]);
  ::close(errRead);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by SIGKILL (9), as after the timeout above, gives 128 + 9 = 137.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

ScratchDir::ScratchDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/kaz_tools_test_XXXXXX";
  // mkdtemp writes the generated name over the X's, so it needs a writable, zero-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back(0);
  if (::mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = buffer.data();
}

namespace {

// lstat does not follow links, so a symbolic link is unlinked itself and its target stays. The
// chmod lets a directory that a test had made unreadable be listed and emptied, and the content
// goes first because rmdir takes only empty directories.
void RemoveAll(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    ::chmod(path.c_str(), 0700);
    if (DIR* d = ::opendir(path.c_str())) {
      while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") RemoveAll(path + "/" + name);
      }
      ::closedir(d);
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

void ReadTreeInto(const std::string& root, const std::string& prefix, Tree* tree) {
  DIR* d = ::opendir((root + "/" + prefix).c_str());
  if (d == nullptr) return;
  // The names are collected and the directory closed before the recursion, so only one directory
  // handle is open however deep the tree is.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  for (const std::string& name : names) {
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    struct stat st {};
    ::lstat((root + "/" + rel).c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      (*tree)[rel + "/"] = {};
      ReadTreeInto(root, rel, tree);
    } else {
      (*tree)[rel] = ReadFileBytes(root + "/" + rel);
    }
  }
}

}  // namespace

ScratchDir::~ScratchDir() { RemoveAll(path_); }

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

void MakeDirs(const std::string& path) {
  // Creates each parent in turn: "/tmp/a/b" gives "/tmp", "/tmp/a" and then the whole path, when
  // find returns npos. For directories that already exist, mkdir just fails and the loop goes on.
  size_t at = 1;
  while (at != std::string::npos) {
    at = path.find('/', at + 1);
    ::mkdir(path.substr(0, at).c_str(), 0755);
  }
}

Tree ReadTree(const std::string& root) {
  Tree tree;
  ReadTreeInto(root, "", &tree);
  return tree;
}

void WriteTree(const std::string& root, const Tree& tree) {
  MakeDirs(root);
  for (const auto& [rel, content] : tree) {
    if (!rel.empty() && rel.back() == '/') {
      MakeDirs(root + "/" + rel.substr(0, rel.size() - 1));
    } else {
      const size_t cut = rel.find_last_of('/');
      // The parent is created here too, so a tree may list "dir/file" without a "dir/" key.
      if (cut != std::string::npos) MakeDirs(root + "/" + rel.substr(0, cut));
      WriteFileBytes(root + "/" + rel, content);
    }
  }
}

// Each draw from rng shifts all later ones, so adding or removing a draw changes the rest of the
// tree for a given seed.
Tree MixedTree(uint32_t seed, size_t files) {
  std::mt19937 rng(seed);
  static const char* const kDirs[] = {"", "maps/", "maps/town/", "sound/", "données/", "ui/icons/", "scripts/"};
  static const char* const kWords[] = {"local", "function", "return", "end", "if", "then", "player", "score"};
  Tree tree;
  // ReadTree reports every directory, so each one is entered here, parents such as "ui/" included.
  // A new name in kDirs needs its entries here too, or a tree read back from disk may not equal
  // this one.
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
    switch (i % 6) {
      case 0: {  // text, compresses well
        name = "script_" + std::to_string(i) + ".lua";
        const size_t words = rng() % 3000;
        for (size_t w = 0; w < words; ++w) {
          const std::string word = kWords[rng() % 8];
          content.insert(content.end(), word.begin(), word.end());
          // Every twelfth word ends a line.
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
        // Gives one to four blocks of 4096 bytes, less one, exact or plus one: from 4095, 4096 and
        // 4097 up to 16385.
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
          // Stretches of 512 bytes alternate: bytes 0 to 511 repeat the values 0 to 6, bytes 512
          // to 1023 are random, and so on.
          content[k] = (k / 512) % 2 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(k % 7);
        }
      }
    }
    // The index i is part of every name, so no file replaces another.
    tree[dir + name] = content;
  }
  return tree;
}

}  // namespace kaztest

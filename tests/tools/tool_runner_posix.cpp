// Running the kaz tool as a child process on POSIX: fork and exec with pipes (or a
// pseudo-terminal for standard error).
#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "tool_runner.h"

// Runs the tool in a forked child and gathers its exit code, standard output and standard error
// for the tests. RunKaz builds the argument and environment arrays before the fork, so the child
// only wires descriptors, applies limits and calls execve. The parent then polls both output
// streams until each reaches its end, and only afterwards reaps the child. HeldLock is separate:
// it keeps a file locked for as long as the object lives.
extern char** environ;

namespace kaztest {

namespace {

std::vector<std::string> ChildEnvironment(const RunOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Order matters: keys and log settings of the surrounding shell are dropped first, then
  // options.unset may remove even KAZ_LIBRARY, and options.set comes last, so a name in both lists
  // ends up set.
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

// Does a single read per call, so the caller must poll first or it may block. An interrupted read
// leaves *open true and is retried on the next round.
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
  std::vector<char*> argv;
  // These pointers refer into argvStore, which must not grow or go away before execve.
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
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(outPipe[1], 1);
    ::dup2(options.stderrTerminal ? slave : errPipe[1], 2);
    // Setup failures leave through _exit, which skips the parent's atexit handlers and stdio
    // buffers copied by fork. The caller sees them as exit codes: 126 for the directory, 125 for
    // the limit, 127 for execve.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    if (options.fileSizeLimit != 0) {
      // A write past the limit then fails with EFBIG instead of ending the process.
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{options.fileSizeLimit, options.fileSizeLimit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(125);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  int errRead;
  if (options.stderrTerminal) {
    ::close(slave);
    errRead = master;
  } else {
    ::close(errPipe[1]);
    errRead = errPipe[0];
  }
  RunResult result;
  bool outOpen = true, errOpen = true;
  // Both streams are served together, because a child blocked on one full pipe would never finish
  // the other.
  while (outOpen || errOpen) {
    pollfd fds[2];
    nfds_t n = 0;
    if (outOpen) fds[n++] = {outPipe[0], POLLIN, 0};
    if (errOpen) fds[n++] = {errRead, POLLIN, 0};
    // Sanitizer builds are slow: allow a quiet child many minutes, then end it so a hung tool
    // fails its test instead of losing its output.
    const int ready = ::poll(fds, n, 600000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      // A hangup also needs a read: only the read returning 0 or an error marks the stream closed
      // and lets the loop end.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      if (fds[i].fd == outPipe[0]) Drain(outPipe[0], &result.out, &outOpen);
      else Drain(errRead, &result.err, &errOpen);
    }
  }
  ::close(outPipe[0]);
  ::close(errRead);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal reports 128 plus its number, so the timeout's SIGKILL (9) gives
  // 137.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

const bool kTerminalAvailable = true;
uint32_t TestProcessId() { return static_cast<uint32_t>(::getpid()); }

const bool kFileSizeLimitAvailable = true;
const bool kLibraryLinesOnStderr = true;

HeldLock::HeldLock(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // LOCK_NB makes a lock held elsewhere fail at once instead of waiting. Closing the descriptor in
  // the destructor releases the lock.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return;
  }
  handle_ = fd;
}

HeldLock::~HeldLock() {
  if (handle_ != -1) ::close(static_cast<int>(handle_));
}

}  // namespace kaztest
#endif  // !_WIN32

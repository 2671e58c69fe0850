/*
 * Finds the one source a pack key comes from, checks its length and hands it over as a PackKey,
 * which wipes its bytes when destroyed. A file source goes through ReadKeyFile first, which drops
 * the line ending an editor adds. Errors name the source of the key, not its content.
 */
#include "key_input.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kaztool {

namespace {

// The read buffer is 8 bytes larger, so a 32-byte key with CR LF (34 bytes) fits whole. A huge
// file yields 40 bytes, at least 38 after trimming, and is still seen as too long.
constexpr size_t kMaxKeyLength = 32;

// Reads at most a few bytes more than any key can have, so a wrong file is refused quickly.
bool ReadKeyFile(const std::string& path, std::vector<uint8_t>* out, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": cannot read the key file: " + std::strerror(errno);
    return false;
  }
  uint8_t buffer[kMaxKeyLength + 8];
  size_t total = 0;
  while (total < sizeof buffer) {
    const ssize_t n = ::read(fd, buffer + total, sizeof buffer - total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = path + ": cannot read the key file: " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  ::close(fd);
  out->assign(buffer, buffer + total);
  std::memset(buffer, 0, sizeof buffer);
  // One line ending goes, no more: "abc\r\n" gives "abc", but "abc\n\n" gives "abc\n". A final CR
  // without a line feed stays part of the key.
  if (!out->empty() && out->back() == '\n') {
    out->pop_back();
    if (!out->empty() && out->back() == '\r') out->pop_back();
  }
  return true;
}

}  // namespace

PackKey::~PackKey() {
  // Leave no copy of the key in freed memory.
  volatile uint8_t* p = bytes_.data();
  // The writes go through a volatile pointer because plain stores to memory about to be freed
  // could be dropped as dead.
  for (size_t i = 0; i < bytes_.size(); ++i) p[i] = 0;
}

KeyResult ReadPackKey(const ParsedArgs& args, const KeySource& source, PackKey* key, std::string* error) {
  const bool fromFile = args.Has(source.fileOption);
  const bool fromOption = args.Has(source.keyOption);
  if (fromFile && fromOption) {
    *error = std::string("give either --") + source.keyOption + " or --" + source.fileOption + ", not both";
    return KeyResult::kUsageError;
  }
  std::vector<uint8_t> bytes;
  std::string origin;
  if (fromFile) {
    const std::string& path = args.Value(source.fileOption);
    if (!ReadKeyFile(path, &bytes, error)) return KeyResult::kFailure;
    origin = "the key in " + path;
  } else if (fromOption) {
    const std::string& text = args.Value(source.keyOption);
    bytes.assign(text.begin(), text.end());
    origin = std::string("the key of --") + source.keyOption;
  } else if (const char* env = std::getenv(source.envName); env != nullptr && *env != 0) {
    bytes.assign(env, env + std::strlen(env));
    origin = std::string("the key in ") + source.envName;
  } else {
    *key = PackKey();
    return KeyResult::kOk;
  }
  // An empty PackKey means the default key, so letting this through would silently use a key the
  // user did not ask for.
  if (bytes.empty()) {
    *error = origin + " is empty";
    return KeyResult::kUsageError;
  }
  if (bytes.size() > kMaxKeyLength) {
    *error = origin + " is longer than 32 bytes";
    std::memset(bytes.data(), 0, bytes.size());
    return KeyResult::kUsageError;
  }
  *key = PackKey(std::move(bytes));
  return KeyResult::kOk;
}

}  // namespace kaztool

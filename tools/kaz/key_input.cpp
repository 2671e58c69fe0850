/*
 * Gathers a pack key from one of three sources and hands it over as a PackKey. ReadPackKey picks
 * the source and checks the length for all of them in one place, while ReadKeyFile only fetches
 * the bytes and trims a line ending. Bytes then move into the PackKey, whose destructor overwrites
 * them. Error texts name the key's origin, not its content.
 */
#include "key_input.h"

#include <algorithm>
#include <cstring>

#include "system.h"

namespace kaztool {

namespace {

constexpr size_t kMaxKeyLength = 32;

// Reads at most a few bytes more than any key can have, so a wrong file is refused quickly.
bool ReadKeyFile(const std::string& path, std::vector<uint8_t>* out, std::string* error) {
  sys::File file;
  std::string why;
  if (!file.OpenForReading(path, &why)) {
    *error = path + ": cannot read the key file: " + why;
    return false;
  }
  // The 8 spare bytes make an overlong file show: a 32-byte key with CR LF takes 34 bytes, while a
  // large file stops at 40 and still has at least 38 after trimming, which ReadPackKey rejects.
  uint8_t buffer[kMaxKeyLength + 8];
  size_t total = 0;
  while (total < sizeof buffer) {
    size_t n = 0;
    if (!file.Read(buffer + total, sizeof buffer - total, &n, &why)) {
      *error = path + ": cannot read the key file: " + why;
      return false;
    }
    if (n == 0) break;
    total += n;
  }
  file.Close(&why);
  out->assign(buffer, buffer + total);
  std::memset(buffer, 0, sizeof buffer);
  // One line ending goes at most, and a CR only when an LF followed it; other trailing bytes count
  // as key.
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
  // Writing through a volatile pointer keeps the compiler from dropping these stores as dead just
  // before the vector is freed.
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
  } else if (std::string env; sys::GetEnv(source.envName, &env) && !env.empty()) {
    bytes.assign(env.begin(), env.end());
    std::fill(env.begin(), env.end(), '\0');
    origin = std::string("the key in ") + source.envName;
  } else {
    *key = PackKey();
    return KeyResult::kOk;
  }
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

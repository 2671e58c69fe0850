// Pack keys from the places a user can keep them: a file, an environment variable, or an option.
// A key is handed only to the library and never written anywhere by the tool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "args.h"

namespace kaztool {

// A pack key: empty means the library's built-in default key.
class PackKey {
 public:
  PackKey() = default;
  explicit PackKey(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  ~PackKey();
  PackKey(const PackKey&) = default;
  PackKey& operator=(const PackKey&) = default;

  bool IsDefault() const { return bytes_.empty(); }
  const uint8_t* Data() const { return bytes_.empty() ? nullptr : bytes_.data(); }
  uint32_t Length() const { return static_cast<uint32_t>(bytes_.size()); }
  bool operator==(const PackKey& other) const { return bytes_ == other.bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// Where one key comes from: options --<keyOption> TEXT and --<fileOption> FILE, then the
// environment variable `envName`.
struct KeySource {
  const char* keyOption;
  const char* fileOption;
  const char* envName;
};

inline constexpr KeySource kPackKeySource{"key", "key-file", "KAZ_KEY"};
inline constexpr KeySource kNewKeySource{"new-key", "new-key-file", "KAZ_NEW_KEY"};

enum class KeyResult { kOk, kUsageError, kFailure };

// Takes the key from the first source that is set: the key file (its bytes, less one trailing
// line feed or CR LF), the key option, the environment variable (when not empty); none set gives the default
// key. Both options at once, an empty key or one longer than 32 bytes are usage errors; a key
// file that cannot be read is a failure. *error then says why, without the key itself.
KeyResult ReadPackKey(const ParsedArgs& args, const KeySource& source, PackKey* key, std::string* error);

}  // namespace kaztool

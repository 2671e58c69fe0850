// The built-in default key text and its configuration.
#include "pack/default_key.h"

#include "foundation/path.h"
#include "platform/ini.h"

namespace kaz {

const char kBuiltInDefaultKey[kDefaultKeyLength + 1] = "Kaz#Pack~Key:2.0/Base";
static_assert(sizeof(kBuiltInDefaultKey) == kDefaultKeyLength + 1, "the default key has 21 bytes");

std::string ResolveDefaultKey(const std::u16string& iniPath) {
  std::u16string value;
  // The length counts UTF-16 units, which equals the key's byte count because the loop below
  // accepts only characters that fit in one byte.
  if (!platform::ReadIniString(iniPath, u"KAZ", u"DEFAULT_KEY", u"", &value) ||
      value.size() != kDefaultKeyLength) {
    return kBuiltInDefaultKey;
  }
  std::string key(kDefaultKeyLength, '\0');
  for (size_t i = 0; i < value.size(); ++i) {
    // One character out of range discards the whole value.
    if (value[i] < 0x20 || value[i] > 0x7E) return kBuiltInDefaultKey;
    key[i] = static_cast<char>(value[i]);
  }
  return key;
}

namespace {

std::string LoadConfiguredKey() {
  std::u16string directory;
  if (!GetModuleDirectory(&directory)) return kBuiltInDefaultKey;
  return ResolveDefaultKey(JoinPath(directory, u"kaz_config.ini"));
}

}  // namespace

const uint8_t* DefaultKeyText() {
  // Initialised once even when threads race on the first call, and not changed afterwards, so a
  // later edit of the ini file has no effect on a running process.
  static const std::string key = LoadConfiguredKey();
  return reinterpret_cast<const uint8_t*>(key.data());
}

}  // namespace kaz

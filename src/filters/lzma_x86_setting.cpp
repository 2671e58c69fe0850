/*
 * Settles which LZMA encoding mode applies by asking the environment first and the ini file
 * second. Both texts go through one parser, whose Missing result means that the source has no say.
 * Only that result lets control pass from the environment to the file, so a misspelt variable
 * still hides the file's setting.
 */
#include "filters/lzma_x86_setting.h"

#include <string>

#include "foundation/log.h"
#include "foundation/path.h"
#include "platform/env.h"
#include "platform/ini.h"

namespace kaz {

namespace {

enum class Parsed { Missing, Auto, Off, Unknown };

Parsed Parse(const std::u16string& value) {
  std::u16string lower;
  for (char16_t c : value) lower.push_back(c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c);
  // A variable that is set but empty therefore falls through to the ini file.
  if (lower.empty()) return Parsed::Missing;
  if (lower == u"auto") return Parsed::Auto;
  if (lower == u"off") return Parsed::Off;
  return Parsed::Unknown;
}

Parsed FromConfigFile() {
  std::u16string directory;
  std::u16string value;
  if (!GetModuleDirectory(&directory) ||
      !platform::ReadIniString(JoinPath(directory, u"kaz_config.ini"), u"KAZ", u"LZMA_X86", u"", &value)) {
    return Parsed::Missing;
  }
  const Parsed parsed = Parse(value);
  if (parsed == Parsed::Unknown) LogError(u"kaz_config.ini: [KAZ] LZMA_X86 takes auto or off; auto applies");
  return parsed;
}

}  // namespace

LzmaX86Mode LzmaX86Setting() {
  std::string text;
  if (platform::GetEnvironmentValue("KAZ_LZMA_X86", &text)) {
    const Parsed parsed = Parse(std::u16string(text.begin(), text.end()));
    if (parsed == Parsed::Off) return LzmaX86Mode::Off;
    if (parsed == Parsed::Auto) return LzmaX86Mode::Auto;
    if (parsed == Parsed::Unknown) {
      LogError(u"KAZ_LZMA_X86 takes auto or off; auto applies");
      return LzmaX86Mode::Auto;
    }
  }
  // Initialised by the first call that gets this far, so an unknown ini value is logged once and
  // not on every call.
  static const Parsed configured = FromConfigFile();  // read once
  return configured == Parsed::Off ? LzmaX86Mode::Off : LzmaX86Mode::Auto;
}

}  // namespace kaz

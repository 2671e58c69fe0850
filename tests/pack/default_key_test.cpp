// The default key setting: the constant unless kaz_config.ini sets a valid value.
#include <cstring>

#include "pack/default_key.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace kaz {
namespace {

// Checks which default key results from the built-in constant and from an ini file.
// ResolveDefaultKey returns the file's value only if it is acceptable and otherwise falls back to
// the constant.
TEST(DefaultKeyTest, ConstantHas21PrintableBytes) {
  EXPECT_EQ(21u, std::strlen(kBuiltInDefaultKey));
  for (const char* p = kBuiltInDefaultKey; *p != 0; ++p) EXPECT_TRUE(*p >= 0x20 && *p <= 0x7E);
  EXPECT_EQ(21u, DefaultKeyLength());
}

TEST(DefaultKeyTest, ConfigurationSetsAValidValueOnly) {
  support::TempDir dir;
  ASSERT_TRUE(dir.ok());
  // An accepted value has exactly 21 printable ASCII bytes. Quotes are stripped but inner spaces
  // stay, and the section and name ignore case.
  struct Case {
    const char* ini;
    std::string key;
  } cases[] = {
      {"[KAZ]\nDEFAULT_KEY=abcdefghijklmnopqrstu\n", "abcdefghijklmnopqrstu"},
      {"[kaz]\r\ndefault_key = \"0123456789 123456789X\"\r\n", "0123456789 123456789X"},
      {"[KAZ]\nDEFAULT_KEY=too-short\n", kBuiltInDefaultKey},
      {"[KAZ]\nDEFAULT_KEY=abcdefghijklmnopqrstuv\n", kBuiltInDefaultKey},
      {"[KAZ]\nDEFAULT_KEY=abcdefghijklmnopqrst\xc3\xa4\n", kBuiltInDefaultKey},
      {"[QOS]\nDEFAULT_KEY=abcdefghijklmnopqrstu\n", kBuiltInDefaultKey},
  };
  for (const Case& c : cases) {
    // Every row overwrites the same file, so the key has to be read afresh on each call.
    ASSERT_TRUE(dir.WriteFile("kaz_config.ini", std::vector<uint8_t>(c.ini, c.ini + std::strlen(c.ini))));
    EXPECT_EQ(c.key, ResolveDefaultKey(dir / u"kaz_config.ini")) << c.ini;
  }
  EXPECT_EQ(kBuiltInDefaultKey, ResolveDefaultKey(dir / u"missing.ini"));
}

}  // namespace
}  // namespace kaz

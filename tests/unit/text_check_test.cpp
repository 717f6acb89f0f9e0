// The one cleaning of outside text for logs and refusals.
#include <gtest/gtest.h>

#include <string>

#include "text_check.h"

namespace {

using namespace std::string_literals;

// Each row runs one text through printable and checks both the returned length, which excludes the
// terminator, and the NUL that must stand right behind it.
TEST(Printable, LineBreaksAndControlsNeverReachALog) {
  struct Case {
    const char *what;
    std::string text;
    size_t size;
    // size is the whole room, terminator included: "abcdef" in 4 gives "abc", and 1 leaves only
    // the NUL. A character that doesn't fit whole is dropped, so a three-byte one after "a" in 3
    // leaves "a".
    enum printable_form form;
    std::string shown;
  } cases[] = {
      {"ordinary text stays", "/home/pi/plugins/a b/run.sh \"x\" $y", 64,
       PRINTABLE_TEXT, "/home/pi/plugins/a b/run.sh \"x\" $y"},
      {"line feed", "a\nplugin command: forged", 64, PRINTABLE_TEXT,
       "a?plugin command: forged"},
      {"every control", "\x01\x09\x0a\x0d\x1b[31m\x1f\x7f", 64, PRINTABLE_TEXT,
       "?????[31m??"},
      {"UTF-8 stays", "caf\xc3\xa9 \xe2\x82\xac", 64, PRINTABLE_TEXT,
       "caf\xc3\xa9 \xe2\x82\xac"},
      {"ill-formed UTF-8", "a\xff\xc3(\xed\xa0\x80", 64, PRINTABLE_TEXT,
       "a??"
       "(???"},
      {"a character cut by the length", "a\xe2\x82\xac", 3, PRINTABLE_TEXT,
       "a"},
      {"cut to the room", "abcdef", 4, PRINTABLE_TEXT, "abc"},
      {"no room", "abc", 1, PRINTABLE_TEXT, ""},
      {"names keep only what names hold", "a\"b<script>\xc3\xa9:80", 64,
       PRINTABLE_NAME, "a?b?script???:80"},
  };
  for (const Case &c : cases) {
    // No row's size may exceed these 64 bytes.
    char out[64];
    size_t n = printable(out, c.size, c.text.data(), c.text.size(), c.form);
    EXPECT_EQ(std::string(out, n), c.shown) << c.what;
    EXPECT_EQ(out[n], '\0') << c.what;
  }
  // The length counts, not a NUL: a sequence may not run past it.
  char out[16];
  // Five bytes, of which four are passed: the character lacks its last byte, and its two remaining
  // bytes become a single "?".
  std::string text = "ab\xe2\x82\xac";
  EXPECT_EQ(printable(out, sizeof out, text.data(), 4, PRINTABLE_TEXT), 3u);
  EXPECT_EQ(std::string(out), "ab?");
}

} // namespace

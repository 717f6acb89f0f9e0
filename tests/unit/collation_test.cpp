// Collation keys: they must order texts exactly as ICU's root collator at
// primary strength compares them, the table's shortcut included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unicode/ucol.h>

#include "collation.h"

namespace {

int sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

// Pieces that reach every path of the key: ASCII, the table's two-byte
// characters (accents, letters that expand like "ß" and "æ", Greek,
// Cyrillic, Hebrew, Arabic), the characters that end a contraction (the
// middle dot after "L", the breve after "и", hamza after alef), combining
// marks, text above the table, and bytes that are not UTF-8.
const char *const pieces[] = {
    "",
    "a",
    "A",
    "b",
    "z",
    "0",
    "9",
    "10",
    " ",
    "-",
    "!",
    "~",
    "\t",
    "\x7f",
    "\xc3\xa0",
    "\xc3\x81",
    "e\xcc\x81",
    "\xc3\xa9",
    "ss",
    "\xc3\x9f",
    "ae",
    "\xc3\xa6",
    "\xc3\x86",
    "o",
    "\xc3\xb8",
    "\xc3\xb6",
    "d",
    "\xc4\x91",
    "l",
    "L",
    "\xc2\xb7",
    "\xce\x87",
    "\xc5\x82",
    "\xd0\xb8",
    "\xd0\x98",
    "\xcc\x86",
    "\xd0\xb9",
    "\xce\xb1",
    "\xce\xac",
    "\xce\xa9",
    "\xd7\x90",
    "\xd8\xa7",
    "\xd9\x94",
    "\xd8\xa3",
    "\xcc\x81",
    "\xe4\xb8\xad",
    "\xea\xb0\x80",
    "\xf0\x9f\x98\x80",
    "\xff",
    "\xc3",
    "\xed\xa0\x80",
    "\xe2\x80\x93",
};

TEST(Collation, KeysOrderAsTheRootCollatorCompares) {
  UErrorCode status = U_ZERO_ERROR;
  UCollator *icu = ucol_open("", &status);
  ASSERT_TRUE(U_SUCCESS(status));
  ucol_setStrength(icu, UCOL_PRIMARY);
  // Every piece alone, and every piece before every other: a contraction
  // or a weight that depends on its neighbour shows only in such pairs.
  std::vector<std::string> texts;
  for (const char *a : pieces) {
    texts.push_back(a);
    for (const char *b : pieces)
      texts.push_back(std::string("x") + a + b);
  }
  std::vector<std::string> keys;
  for (const std::string &t : texts)
    keys.push_back(collation_key(t.c_str(), false));
  int wrong = 0;
  for (size_t i = 0; i < texts.size() && wrong < 10; ++i)
    for (size_t j = 0; j < texts.size() && wrong < 10; ++j) {
      status = U_ZERO_ERROR;
      int expected =
          ucol_strcollUTF8(icu, texts[i].data(), (int32_t)texts[i].size(),
                           texts[j].data(), (int32_t)texts[j].size(), &status);
      int got = sign(keys[i].compare(keys[j]));
      if (got != expected) {
        ++wrong;
        ADD_FAILURE() << "\"" << texts[i] << "\" against \"" << texts[j]
                      << "\": ICU " << expected << ", keys " << got;
      }
    }
  ucol_close(icu);
}

TEST(Collation, CaseAccentsAndTheLeadingTheOfAnArtist) {
  struct Case {
    const char *a, *b;
    bool artist;
    int order;
  } cases[] = {
      {"Bjork", "bj\xc3\xb6rk", false, 0},
      {"ABBA", "abba", false, 0},
      {"The Beatles", "Beatles", true, 0},
      {"the beatles", "BEATLES", true, 0},
      {"The Beatles", "Beatles", false, 1},
      {"The Who", "Supertramp", true, 1}, // W after S
      {"Theatre", "The atre", true, 1},   // no blank: kept whole
      {"The ", "the", true, 1},           // nothing after it: kept
      {"Zoe", "\xc3\x81ngstr\xc3\xb6m", false, 1},
      {"\xd0\x90", "Z", false, 1}, // Cyrillic after Latin
  };
  for (const Case &c : cases) {
    std::string a = collation_key(c.a, c.artist),
                b = collation_key(c.b, c.artist);
    EXPECT_EQ(sign(a.compare(b)), c.order) << c.a << " / " << c.b;
  }
}

} // namespace

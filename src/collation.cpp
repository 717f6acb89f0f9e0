// Collation keys through ICU's C interface: one root collator, opened at
// the first use and kept for the life of the process.
#include "collation.h"

#include <string.h>
#include <strings.h>

#include <unicode/ucol.h>
#include <unicode/ustring.h>

#include <vector>

static UCollator *root_collator(void) {
  static UCollator *collator = nullptr;
  static bool tried = false;
  if (!tried) {
    tried = true;
    UErrorCode status = U_ZERO_ERROR;
    collator = ucol_open("", &status);
    if (U_FAILURE(status)) {
      collator = nullptr;
    } else {
      ucol_setStrength(collator, UCOL_PRIMARY);
    }
  }
  return collator;
}

std::string collation_key(const char *text, bool artist) {
  if (artist && strncasecmp(text, "the ", 4) == 0 && text[4] != '\0') text += 4;
  UCollator *collator = root_collator();
  if (collator == nullptr) return text;
  // UTF-8 to UTF-16 for the collator; bytes that are not UTF-8 become
  // U+FFFD, so every text has a key.
  std::vector<UChar> wide;
  size_t length = strlen(text);
  wide.resize(length + 1);
  int32_t wide_length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(wide.data(), (int32_t)wide.size(), &wide_length, text,
                       (int32_t)length, 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return text;
  std::string key(length * 2 + 16, '\0');
  int32_t n = ucol_getSortKey(collator, wide.data(), wide_length,
                              (uint8_t *)key.data(), (int32_t)key.size());
  if (n > (int32_t)key.size()) {
    key.resize((size_t)n);
    n = ucol_getSortKey(collator, wide.data(), wide_length,
                        (uint8_t *)key.data(), (int32_t)key.size());
  }
  // The key ends with a NUL, which is not part of it.
  key.resize(n > 0 ? (size_t)n - 1 : 0);
  return key;
}

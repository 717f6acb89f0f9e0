// Collation keys through ICU's C interface: one root collator, opened once
// and kept for the life of the process.
//
// A key is the text's primary weights, the ignorable ones left out, each
// written as its bytes up to the first zero byte and then a zero byte (a
// weight's bytes after its first zero are all zero, which ICU's own sort
// keys rely on too): the zero that ends a shorter weight sorts before any
// byte of a longer one, so the keys compare as the sequences of weights
// do, and at primary strength ICU compares two texts by exactly these.
// ICU's own sort keys cost some microseconds a text (a large library's
// listing has tens of thousands), so the key bytes of the characters below
// U+0800 (Latin, Greek, Cyrillic, Hebrew, Arabic, ...) are made once and
// kept in a table: a text made of those alone gets its key from the table
// without ICU. That holds for every character whose weights do not depend
// on its neighbours; the ones that end a contraction (the "·" of "L·", the
// breve of "й") are left out of the table, and a text with one of them, or
// with any character above the table, is run through ICU's collation
// element iterator, which knows every rule.
#include "collation.h"

#include <string.h>
#include <strings.h>

#include <unicode/ucol.h>
#include <unicode/ucoleitr.h>
#include <unicode/uset.h>
#include <unicode/ustring.h>

#include <mutex>
#include <thread>
#include <vector>

namespace {

// Characters below this are looked up in the table (UTF-8's two-byte
// range); each has at most this many bytes of key there.
constexpr UChar32 TABLE_END = 0x800;
constexpr int TABLE_BYTES = 15;
constexpr uint8_t NOT_IN_TABLE = 0xff;

struct key_bytes {
  uint8_t size; // NOT_IN_TABLE: the text goes through ICU
  unsigned char bytes[TABLE_BYTES];
};

struct collator_tables {
  UCollator *collator = nullptr;
  key_bytes table[TABLE_END];
};

collator_tables tables;
std::once_flag tables_built;

// Appends the primary weights of `text` to `out`, through ICU's iterator.
// The iterator gives each weight of four bytes in two halves of 32 bits
// (the second marked as a continuation, 0xC0 in its low byte); the upper
// halves of the two are the primary weight. A zero primary is ignorable.
bool append_primaries(UCollator *collator, const UChar *text, int32_t length,
                      std::string *out) {
  UErrorCode status = U_ZERO_ERROR;
  UCollationElements *elements =
      ucol_openElements(collator, text, length, &status);
  if (U_FAILURE(status)) return false;
  uint32_t primary = 0;
  auto flush = [&] {
    if (primary == 0) return;
    for (int shift = 24; shift >= 0 && (primary >> shift & 0xFF) != 0;
         shift -= 8)
      out->push_back((char)(primary >> shift));
    out->push_back('\0');
    primary = 0;
  };
  int32_t ce;
  while ((ce = ucol_next(elements, &status)) != UCOL_NULLORDER) {
    uint32_t half = (uint32_t)ce;
    if ((half & 0xC0) == 0xC0) {
      primary |= half >> 16;
      continue;
    }
    flush();
    primary = half & 0xFFFF0000u;
  }
  flush();
  ucol_closeElements(elements);
  return U_SUCCESS(status);
}

// The characters after the first of every contraction whose characters all
// lie in the table's range: their weights depend on what stands before.
USet *contraction_ends(UCollator *collator) {
  UErrorCode status = U_ZERO_ERROR;
  USet *contractions = uset_openEmpty();
  USet *ends = uset_openEmpty();
  ucol_getContractionsAndExpansions(collator, contractions, nullptr, true,
                                    &status);
  UChar text[64];
  int32_t items = U_SUCCESS(status) ? uset_getItemCount(contractions) : 0;
  for (int32_t i = 0; i < items; ++i) {
    UChar32 first, last;
    status = U_ZERO_ERROR;
    int32_t length =
        uset_getItem(contractions, i, &first, &last, text, 64, &status);
    if (U_FAILURE(status) || length <= 1) continue;
    bool in_table = true;
    for (int32_t k = 0; k < length; ++k)
      if (text[k] >= TABLE_END) in_table = false;
    if (!in_table) continue;
    for (int32_t k = 1; k < length; ++k)
      uset_add(ends, text[k]);
  }
  uset_close(contractions);
  return ends;
}

void build_tables(void) {
  UErrorCode status = U_ZERO_ERROR;
  UCollator *collator = ucol_open("", &status);
  if (U_FAILURE(status)) return;
  ucol_setStrength(collator, UCOL_PRIMARY);
  USet *ends = contraction_ends(collator);
  std::string one;
  for (UChar32 c = 0; c < TABLE_END; ++c) {
    key_bytes &k = tables.table[c];
    k.size = NOT_IN_TABLE;
    UChar text[1] = {(UChar)c};
    one.clear();
    if (uset_contains(ends, c) || !append_primaries(collator, text, 1, &one) ||
        one.size() > TABLE_BYTES)
      continue;
    k.size = (uint8_t)one.size();
    memcpy(k.bytes, one.data(), one.size());
  }
  uset_close(ends);
  tables.collator = collator;
}

const collator_tables &ready_tables(void) {
  std::call_once(tables_built, build_tables);
  return tables;
}

// The key from the table into `out` (room for TABLE_BYTES + 1 bytes per
// byte of text); its length, or -1 when a character is not in the table.
long table_key(const key_bytes *table, const unsigned char *text, size_t length,
               unsigned char *out) {
  unsigned char *o = out;
  for (size_t i = 0; i < length;) {
    UChar32 c = text[i];
    if (c < 0x80) {
      ++i;
    } else if (c >= 0xC2 && c <= 0xDF && i + 1 < length &&
               (text[i + 1] & 0xC0) == 0x80) {
      c = (c & 0x1F) << 6 | (text[i + 1] & 0x3F);
      i += 2;
    } else {
      return -1;
    }
    const key_bytes &k = table[c];
    if (k.size == NOT_IN_TABLE) return -1;
    // All of the entry, then only its size counted: one fixed copy.
    memcpy(o, k.bytes, TABLE_BYTES);
    o += k.size;
  }
  return o - out;
}

} // namespace

void collation_key_append(std::string *keys, const char *text, size_t length,
                          bool artist) {
  if (artist && length > 4 && strncasecmp(text, "the ", 4) == 0) {
    text += 4;
    length -= 4;
  }
  const collator_tables &t = ready_tables();
  if (t.collator == nullptr) {
    keys->append(text, length);
    return;
  }
  unsigned char local[8192];
  std::vector<unsigned char> large;
  unsigned char *out = local;
  if ((length + 1) * (TABLE_BYTES + 1) > sizeof local) {
    large.resize((length + 1) * (TABLE_BYTES + 1));
    out = large.data();
  }
  long n = table_key(t.table, (const unsigned char *)text, length, out);
  if (n >= 0) {
    keys->append((const char *)out, (size_t)n);
    return;
  }
  size_t at = keys->size();
  // UTF-8 to UTF-16 for the iterator; bytes that are not UTF-8 become
  // U+FFFD, so every text has a key.
  std::vector<UChar> wide(length + 1);
  int32_t wide_length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(wide.data(), (int32_t)wide.size(), &wide_length, text,
                       (int32_t)length, 0xFFFD, nullptr, &status);
  if (U_FAILURE(status) ||
      !append_primaries(t.collator, wide.data(), wide_length, keys)) {
    keys->resize(at);
    keys->append(text, length);
  }
}

std::string collation_key(const char *text, bool artist) {
  std::string key;
  collation_key_append(&key, text, strlen(text), artist);
  return key;
}

void collation_prepare(void) {
  std::thread([] { ready_tables(); }).detach();
}

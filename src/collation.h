// Sorting texts as a person expects: ICU's root collation at primary
// strength, so that letter case and accents make no difference ("björk"
// sorts with "Bjork"), and an artist's leading "The " is passed over. The
// C library's locale would sort by bytes, or by the process's locale.
#pragma once

#include <stddef.h>

#include <string>

// Appends the key of `text` (`length` bytes of UTF-8) to `keys`: two texts
// compare as their keys compare by bytes (memcmp, shorter first on a tie).
// With `artist`, a leading "The " (any letter case) is dropped first. Bytes
// that are not UTF-8 count as U+FFFD. Without a collator (ICU's data
// missing) the key is the text itself, and texts sort by their bytes.
void collation_key_append(std::string *keys, const char *text, size_t length,
                          bool artist);
// The same key as a string of its own.
std::string collation_key(const char *text, bool artist);

// Builds the collator's tables on a thread of its own, so that the first
// listing does not wait for them; a key asked for meanwhile waits for the
// build to end. Optional: the first key builds them otherwise.
void collation_prepare(void);

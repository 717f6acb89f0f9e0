// Sorting texts as a person expects: ICU's root collation at primary
// strength, so that letter case and accents make no difference ("björk"
// sorts with "Bjork"), and an artist's leading "The " is passed over. The
// C library's locale would sort by bytes, or by the process's locale.
#pragma once

#include <string>

// The key of `text` (UTF-8): two texts compare as their keys compare by
// bytes (memcmp, std::string's <). With `artist`, a leading "The " (any
// letter case) is dropped first. An empty key when the collator cannot be
// had (the texts then sort by their bytes).
std::string collation_key(const char *text, bool artist);

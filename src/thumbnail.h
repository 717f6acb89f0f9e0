// Cover thumbnails: a JPEG or PNG picture scaled down to a fixed size on
// its longer side and written as a JPEG. Every allocation is bounded by
// the limits below, whatever the picture claims about itself, so a
// corrupt, truncated or hostile picture costs at most a refusal.
#pragma once

#include <stddef.h>

enum {
  // Neither side of a picture may exceed this; a JPEG is decoded already
  // scaled down by its DCT, so the bound on what is held in memory is the
  // pixel budget below, not this.
  THUMB_MAX_SIDE = 16384,
  // Decoded pixels held at once: 4096 x 4096 RGB is 48 MiB. With this and
  // the coefficient bound below a worker asks some 64 MiB at most of a Pi
  // with 1 GB.
  THUMB_MAX_PIXELS = 4096 * 4096,
  // A JPEG that comes in more than one scan (a progressive one, or one
  // whose first scan lacks a component) is decoded through a buffer of all
  // its DCT coefficients at full size, 2 bytes a pixel and component
  // whatever the scaling: 52 MiB for a 3000 x 3000 cover in full colour
  // resolution, 1.5 GiB for what a 500-byte file can claim. Larger ones
  // are refused.
  THUMB_MAX_COEFFICIENT_BYTES = 64 * 1024 * 1024,
  THUMB_JPEG_QUALITY = 80,
};

// The sizes a page may ask for, in pixels on the longer side.
bool thumbnail_size_allowed(int size);

enum thumb_result {
  THUMB_MADE = 0,     // *out holds the new JPEG
  THUMB_ORIGINAL = 1, // the picture is no larger than asked: send it as is
  THUMB_REFUSED = 2,  // not a picture that can be read within the bounds
};

// Scales `data` (a JPEG or PNG of `len` bytes) so that its longer side is
// `size` pixels. On THUMB_MADE, *out and *out_len hold a JPEG allocated
// with malloc, which the caller frees.
enum thumb_result thumbnail_make(const unsigned char *data, size_t len,
                                 int size, unsigned char **out,
                                 size_t *out_len);

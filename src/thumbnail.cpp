// Cover thumbnails. A JPEG is decoded through TurboJPEG already scaled
// down by its DCT (to the smallest of its scaling factors that keeps the
// longer side at or above the size asked for), so a 3000 px cover costs
// the memory and time of a 375 px one; a PNG is decoded whole within the
// pixel budget. The rest is an area-averaging reduction to the exact size
// and one JPEG encode.
#include "thumbnail.h"

#include <png.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <turbojpeg.h>

// Pictures of other formats (GIF, WebP, ...) are not decoded here; up to
// this size they are small enough to send as they are.
static const size_t PASS_THROUGH_BYTES = 128 * 1024;

bool thumbnail_size_allowed(int size) {
  return size == 96 || size == 192 || size == 384 || size == 768;
}

struct rgb_image {
  unsigned char *pixels; // 3 bytes a pixel, rows without padding
  int width, height;
};

static bool is_jpeg(const unsigned char *data, size_t len) {
  return len >= 3 && memcmp(data, "\xff\xd8\xff", 3) == 0;
}

static bool is_png(const unsigned char *data, size_t len) {
  return len >= 8 && memcmp(data, "\x89PNG\r\n\x1a\n", 8) == 0;
}

static bool sides_allowed(long long width, long long height) {
  return width > 0 && height > 0 && width <= THUMB_MAX_SIDE &&
         height <= THUMB_MAX_SIDE;
}

static int longer_side(int width, int height) {
  return width > height ? width : height;
}

// --- decoding ---------------------------------------------------------------

// The smallest DCT scaling whose longer side is still at least `size`.
static tjscalingfactor jpeg_scaling(int width, int height, int size) {
  tjscalingfactor best = {1, 1};
  int count = 0;
  tjscalingfactor *factors = tjGetScalingFactors(&count);
  for (int i = 0; factors != nullptr && i < count; i++) {
    tjscalingfactor f = factors[i];
    if (f.num > f.denom) continue; // only reductions
    int side = longer_side(TJSCALED(width, f), TJSCALED(height, f));
    int best_side = longer_side(TJSCALED(width, best), TJSCALED(height, best));
    if (side >= size && side < best_side) best = f;
  }
  return best;
}

// What libjpeg will make of a JPEG's first frame header and first scan
// header, found the way it finds them: markers after the start, anything
// between them skipped, each segment by its length.
struct jpeg_frame {
  bool progressive;
  int width, height, components;
  int h[255], v[255]; // each component's sampling factors
  int first_scan_components;
};

static bool is_frame_marker(unsigned char m) {
  return m >= 0xc0 && m <= 0xcf && m != 0xc4 && m != 0xc8 && m != 0xcc;
}

static bool read_frame_header(const unsigned char *s, size_t n,
                              unsigned char marker, struct jpeg_frame *f) {
  if (n < 6) return false;
  f->progressive =
      marker == 0xc2 || marker == 0xc6 || marker == 0xca || marker == 0xce;
  f->height = s[1] << 8 | s[2];
  f->width = s[3] << 8 | s[4];
  f->components = s[5];
  if (f->components == 0 || n < 6 + 3 * (size_t)f->components) return false;
  for (int c = 0; c < f->components; c++) {
    f->h[c] = s[6 + 3 * c + 1] >> 4;
    f->v[c] = s[6 + 3 * c + 1] & 15;
    if (f->h[c] < 1 || f->h[c] > 4 || f->v[c] < 1 || f->v[c] > 4) return false;
  }
  return true;
}

static bool read_jpeg_frame(const unsigned char *data, size_t len,
                            struct jpeg_frame *f) {
  bool have_frame = false;
  size_t i = 2; // past the start marker
  for (;;) {
    while (i < len && data[i] != 0xff)
      i++;
    while (i < len && data[i] == 0xff) // fill bytes
      i++;
    if (i >= len) return false;
    unsigned char marker = data[i++];
    // 0xff 0x00 is no marker but skipped as well; the others stand alone.
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xd0 && marker <= 0xd8))
      continue;
    if (marker == 0xd9 || i + 2 > len) return false;
    size_t seg = (size_t)data[i] << 8 | data[i + 1];
    if (seg < 2 || i + seg > len) return false;
    const unsigned char *s = data + i + 2;
    if (marker == 0xda) {
      if (!have_frame || seg < 3) return false;
      f->first_scan_components = s[0];
      return true;
    }
    if (is_frame_marker(marker) && !have_frame) {
      if (!read_frame_header(s, seg - 2, marker, f)) return false;
      have_frame = true;
    }
    i += seg;
  }
}

// The bytes of the whole-picture coefficient buffer libjpeg will allocate
// (an upper bound: every component padded to whole MCUs), 0 when the
// picture is decoded in one pass without one, -1 when its headers cannot
// be read.
static long long jpeg_coefficient_bytes(const unsigned char *data, size_t len) {
  struct jpeg_frame f = {};
  if (!read_jpeg_frame(data, len, &f)) return -1;
  if (!f.progressive && f.first_scan_components >= f.components) return 0;
  int h_max = 1, v_max = 1;
  for (int c = 0; c < f.components; c++) {
    if (f.h[c] > h_max) h_max = f.h[c];
    if (f.v[c] > v_max) v_max = f.v[c];
  }
  long long across = (f.width + 8LL * h_max - 1) / (8LL * h_max);
  long long down = (f.height + 8LL * v_max - 1) / (8LL * v_max);
  long long blocks = 0;
  for (int c = 0; c < f.components; c++)
    blocks += across * f.h[c] * down * f.v[c];
  return blocks * 64 * 2;
}

static bool decode_jpeg(tjhandle tj, const unsigned char *data, size_t len,
                        int size, struct rgb_image *img, int *full_side) {
  int width, height, subsampling, colorspace;
  if (tjDecompressHeader3(tj, data, (unsigned long)len, &width, &height,
                          &subsampling, &colorspace) != 0)
    return false;
  if (!sides_allowed(width, height)) return false;
  *full_side = longer_side(width, height);
  if (*full_side <= size) return true; // small enough already: not decoded
  long long buffer = jpeg_coefficient_bytes(data, len);
  if (buffer < 0 || buffer > THUMB_MAX_COEFFICIENT_BYTES) return false;
  tjscalingfactor f = jpeg_scaling(width, height, size);
  img->width = TJSCALED(width, f);
  img->height = TJSCALED(height, f);
  if ((long long)img->width * img->height > THUMB_MAX_PIXELS) return false;
  img->pixels = (unsigned char *)malloc((size_t)img->width * img->height * 3);
  if (img->pixels == nullptr) return false;
  // A progressive JPEG can be built to need thousands of scans, each a
  // pass over the whole picture; a real cover has a dozen.
  int flags = TJFLAG_LIMITSCANS;
  if (tjDecompress2(tj, data, (unsigned long)len, img->pixels, img->width, 0,
                    img->height, TJPF_RGB, flags) != 0 &&
      tjGetErrorCode(tj) != TJERR_WARNING)
    return false; // a warning (a truncated file, say) still gives a picture
  return true;
}

static bool decode_png(const unsigned char *data, size_t len, int size,
                       struct rgb_image *img, int *full_side) {
  png_image png;
  memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, data, len)) return false;
  bool fits = sides_allowed(png.width, png.height) &&
              (long long)png.width * png.height <= THUMB_MAX_PIXELS;
  *full_side = longer_side((int)png.width, (int)png.height);
  if (!fits || *full_side <= size) {
    png_image_free(&png);
    return fits;
  }
  png.format = PNG_FORMAT_RGB;
  img->width = (int)png.width;
  img->height = (int)png.height;
  img->pixels = (unsigned char *)malloc(PNG_IMAGE_SIZE(png));
  if (img->pixels == nullptr) {
    png_image_free(&png);
    return false;
  }
  // Transparent parts are shown on white, as a page would show them.
  png_color white = {255, 255, 255};
  bool read = png_image_finish_read(&png, &white, img->pixels, 0, nullptr);
  png_image_free(&png);
  return read;
}

// --- reducing
// -----------------------------------------------------------------

// Source element i covers [i * out, (i + 1) * out) and output element o
// covers [o * in, (o + 1) * in) on a common scale, so each output is the
// overlap-weighted mean of the inputs under it and the weights add up to
// `in`.
struct span {
  int first, last;
};

static struct span covered(int o, int in, int out) {
  long long start = (long long)o * in, end = start + in;
  return {(int)(start / out), (int)((end - 1) / out)};
}

static uint32_t weight(int i, int o, int in, int out) {
  long long start = (long long)o * in, end = start + in;
  long long lo = (long long)i * out, hi = lo + out;
  return (uint32_t)((end < hi ? end : hi) - (start > lo ? start : lo));
}

static void reduce_rows(const struct rgb_image *src, int width,
                        unsigned char *dst) {
  for (int y = 0; y < src->height; y++) {
    const unsigned char *row = src->pixels + (size_t)y * src->width * 3;
    unsigned char *to = dst + (size_t)y * width * 3;
    for (int x = 0; x < width; x++) {
      struct span s = covered(x, src->width, width);
      uint32_t sum[3] = {0, 0, 0};
      for (int i = s.first; i <= s.last; i++) {
        uint32_t w = weight(i, x, src->width, width);
        for (int c = 0; c < 3; c++)
          sum[c] += w * row[i * 3 + c];
      }
      for (int c = 0; c < 3; c++)
        to[x * 3 + c] = (unsigned char)((sum[c] + src->width / 2) / src->width);
    }
  }
}

static void reduce_columns(const unsigned char *src, int width, int in_height,
                           int height, unsigned char *dst, uint32_t *sums) {
  size_t row_len = (size_t)width * 3;
  for (int y = 0; y < height; y++) {
    struct span s = covered(y, in_height, height);
    memset(sums, 0, row_len * sizeof *sums);
    for (int j = s.first; j <= s.last; j++) {
      uint32_t w = weight(j, y, in_height, height);
      const unsigned char *row = src + (size_t)j * row_len;
      for (size_t k = 0; k < row_len; k++)
        sums[k] += w * row[k];
    }
    unsigned char *to = dst + (size_t)y * row_len;
    for (size_t k = 0; k < row_len; k++)
      to[k] = (unsigned char)((sums[k] + in_height / 2) / in_height);
  }
}

// Reduces `img` in place of itself so that its longer side is `size`.
static bool reduce(struct rgb_image *img, int size) {
  int width = size, height = size;
  if (img->width >= img->height)
    height =
        (int)(((long long)img->height * size + img->width / 2) / img->width);
  else
    width =
        (int)(((long long)img->width * size + img->height / 2) / img->height);
  if (width < 1) width = 1;
  if (height < 1) height = 1;
  unsigned char *rows =
      (unsigned char *)malloc((size_t)width * img->height * 3);
  unsigned char *out = (unsigned char *)malloc((size_t)width * height * 3);
  uint32_t *sums = (uint32_t *)malloc((size_t)width * 3 * sizeof(uint32_t));
  bool ok = rows != nullptr && out != nullptr && sums != nullptr;
  if (ok) {
    reduce_rows(img, width, rows);
    reduce_columns(rows, width, img->height, height, out, sums);
    free(img->pixels);
    img->pixels = out;
    img->width = width;
    img->height = height;
    out = nullptr;
  }
  free(rows);
  free(out);
  free(sums);
  return ok;
}

// --- encoding
// -----------------------------------------------------------------

static bool encode_jpeg(const struct rgb_image *img, unsigned char **out,
                        size_t *out_len) {
  tjhandle tj = tjInitCompress();
  if (tj == nullptr) return false;
  unsigned char *jpeg = nullptr;
  unsigned long jpeg_len = 0;
  bool ok =
      tjCompress2(tj, img->pixels, img->width, 0, img->height, TJPF_RGB, &jpeg,
                  &jpeg_len, TJSAMP_420, THUMB_JPEG_QUALITY, 0) == 0;
  if (ok) {
    *out = (unsigned char *)malloc(jpeg_len);
    ok = *out != nullptr;
    if (ok) {
      memcpy(*out, jpeg, jpeg_len);
      *out_len = jpeg_len;
    }
  }
  tjFree(jpeg);
  tjDestroy(tj);
  return ok;
}

// --- the whole
// ----------------------------------------------------------------

static bool decode(const unsigned char *data, size_t len, int size,
                   struct rgb_image *img, int *full_side) {
  if (is_png(data, len)) return decode_png(data, len, size, img, full_side);
  tjhandle tj = tjInitDecompress();
  if (tj == nullptr) return false;
  bool ok = decode_jpeg(tj, data, len, size, img, full_side);
  tjDestroy(tj);
  return ok;
}

enum thumb_result thumbnail_make(const unsigned char *data, size_t len,
                                 int size, unsigned char **out,
                                 size_t *out_len) {
  *out = nullptr;
  *out_len = 0;
  if (!is_jpeg(data, len) && !is_png(data, len))
    return len <= PASS_THROUGH_BYTES ? THUMB_ORIGINAL : THUMB_REFUSED;
  struct rgb_image img = {nullptr, 0, 0};
  int full_side = 0;
  bool ok = decode(data, len, size, &img, &full_side);
  enum thumb_result result = THUMB_REFUSED;
  if (ok && img.pixels == nullptr && full_side <= size)
    result = THUMB_ORIGINAL;
  else if (ok && img.pixels != nullptr && reduce(&img, size) &&
           encode_jpeg(&img, out, out_len))
    result = THUMB_MADE;
  free(img.pixels);
  return result;
}

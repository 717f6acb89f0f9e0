// Thumbnails of good, broken and hostile pictures: the good ones come out
// at the size asked for and in their colours, the rest are refused without
// a crash or a large allocation (the sanitized build runs this too).
#include <gtest/gtest.h>
#include <png.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "thumbnail.h"

using bytes = std::vector<unsigned char>;

// Rows are packed at three bytes a pixel with no padding, which is what the pitch of 0 in
// make_jpeg tells TurboJPEG. The cast to size_t comes first so that the product isn't computed in
// int.
static bytes solid_rgb(int width, int height, unsigned char r, unsigned char g,
                       unsigned char b) {
  bytes pixels((size_t)width * height * 3);
  for (size_t i = 0; i < pixels.size(); i += 3) {
    pixels[i] = r;
    pixels[i + 1] = g;
    pixels[i + 2] = b;
  }
  return pixels;
}

// Encodes one flat colour at quality 90. Callers vary flags for progressive files and subsampling
// for the size of the coefficient buffer a decoder needs.
static bytes make_jpeg(int width, int height, unsigned char r = 200,
                       unsigned char g = 40, unsigned char b = 40,
                       int flags = 0, int subsampling = TJSAMP_420) {
  bytes pixels = solid_rgb(width, height, r, g, b);
  tjhandle tj = tjInitCompress();
  unsigned char *jpeg = nullptr;
  unsigned long len = 0;
  EXPECT_EQ(tjCompress2(tj, pixels.data(), width, 0, height, TJPF_RGB, &jpeg,
                        &len, subsampling, 90, flags),
            0);
  // TurboJPEG allocated the buffer, since jpeg went in as null, so the bytes are copied out before
  // tjFree releases it.
  bytes out(jpeg, jpeg + len);
  tjFree(jpeg);
  tjDestroy(tj);
  return out;
}

// Uses libpng's simplified API, with a row stride of 0 for packed rows.
static bytes make_png(int width, int height, bool with_alpha) {
  png_image png;
  memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = (png_uint_32)width;
  png.height = (png_uint_32)height;
  png.format = with_alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  int channels = with_alpha ? 4 : 3;
  bytes pixels((size_t)width * height * channels, 0);
  for (size_t i = 0; i < pixels.size(); i += channels) {
    pixels[i + 2] = 255; // blue, fully transparent when there is alpha
    if (with_alpha) pixels[i + 3] = 0;
  }
  png_alloc_size_t len = 0;
  // With a null buffer libpng only reports the size needed; the second call writes, and the resize
  // then keeps what it really wrote.
  EXPECT_TRUE(png_image_write_to_memory(&png, nullptr, &len, 0, pixels.data(),
                                        0, nullptr));
  bytes out(len);
  EXPECT_TRUE(png_image_write_to_memory(&png, out.data(), &len, 0,
                                        pixels.data(), 0, nullptr));
  out.resize(len);
  return out;
}

struct decoded {
  int width = 0, height = 0;
  bytes pixels;
};

// Decodes to packed RGB. A thumbnail that TurboJPEG can't read fails the calling test through the
// expectations here.
static decoded read_jpeg(const unsigned char *data, size_t len) {
  decoded d;
  tjhandle tj = tjInitDecompress();
  int subsampling, colorspace;
  EXPECT_EQ(tjDecompressHeader3(tj, data, len, &d.width, &d.height,
                                &subsampling, &colorspace),
            0);
  d.pixels.resize((size_t)d.width * d.height * 3);
  EXPECT_EQ(tjDecompress2(tj, data, len, d.pixels.data(), d.width, 0, d.height,
                          TJPF_RGB, 0),
            0);
  tjDestroy(tj);
  return d;
}

// Runs thumbnail_make and takes over the buffer, which is released with free. Unless the result is
// THUMB_MADE, data must still be null; out may be null when only the result matters.
static enum thumb_result make(const bytes &picture, int size, bytes *out) {
  unsigned char *data = nullptr;
  size_t len = 0;
  enum thumb_result result =
      thumbnail_make(picture.data(), picture.size(), size, &data, &len);
  if (result != THUMB_MADE) {
    EXPECT_EQ(data, nullptr);
  }
  if (out != nullptr) out->assign(data, data + len);
  free(data);
  return result;
}

TEST(Thumbnail, SizesAllowed) {
  for (int size : {96, 192, 384, 768}) {
    EXPECT_TRUE(thumbnail_size_allowed(size));
  }
  // Neighbours of allowed sizes, such as 191 and 193, show that a size must match exactly and
  // isn't rounded.
  for (int size : {0, -192, 95, 100, 191, 193, 769, 1024, 4096}) {
    EXPECT_FALSE(thumbnail_size_allowed(size)) << size;
  }
}

// The longer side becomes the size and the other follows in proportion: 333 x 1000 at 96 gives 333
// * 96 / 1000 = 31.97, so 32 x 96.
TEST(Thumbnail, ScalesToTheLongerSideAndKeepsColours) {
  struct {
    bytes picture;
    int size, width, height;
    unsigned char r, g, b;
  } cases[] = {
      {make_jpeg(1000, 1000), 192, 192, 192, 200, 40, 40},
      {make_jpeg(1000, 500), 192, 192, 96, 200, 40, 40},
      {make_jpeg(333, 1000), 96, 32, 96, 200, 40, 40},
      {make_jpeg(3000, 3000, 40, 40, 200, TJFLAG_PROGRESSIVE), 768, 768, 768,
       40, 40, 200},
      // Full colour resolution: the largest coefficient buffer a real
      // cover needs.
      {make_jpeg(3000, 3000, 40, 200, 40, TJFLAG_PROGRESSIVE, TJSAMP_444), 192,
       192, 192, 40, 200, 40},
      // Transparent blue shows on white.
      {make_png(800, 600, true), 384, 384, 288, 255, 255, 255},
      {make_png(800, 600, false), 384, 384, 288, 0, 0, 255},
  };
  for (auto &c : cases) {
    bytes out;
    ASSERT_EQ(make(c.picture, c.size, &out), THUMB_MADE);
    decoded d = read_jpeg(out.data(), out.size());
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.height, c.height);
    // Offset of the centre pixel's red byte: for 192 x 96 it is (48 * 192 + 96) * 3 = 27936. The
    // tolerance of 6 allows for two lossy JPEG passes.
    size_t mid = ((size_t)d.height / 2 * d.width + d.width / 2) * 3;
    EXPECT_NEAR(d.pixels[mid], c.r, 6);
    EXPECT_NEAR(d.pixels[mid + 1], c.g, 6);
    EXPECT_NEAR(d.pixels[mid + 2], c.b, 6);
  }
}

TEST(Thumbnail, ACoverThumbnailStaysSmall) {
  // A noisy picture compresses worst; a grid tile must still be light.
  std::mt19937 random(7);
  bytes pixels((size_t)1000 * 1000 * 3);
  for (auto &p : pixels)
    p = (unsigned char)(random() % 256);
  tjhandle tj = tjInitCompress();
  unsigned char *jpeg = nullptr;
  unsigned long len = 0;
  ASSERT_EQ(tjCompress2(tj, pixels.data(), 1000, 0, 1000, TJPF_RGB, &jpeg, &len,
                        TJSAMP_444, 95, 0),
            0);
  bytes picture(jpeg, jpeg + len);
  tjFree(jpeg);
  tjDestroy(tj);
  bytes out;
  ASSERT_EQ(make(picture, 192, &out), THUMB_MADE);
  EXPECT_LE(out.size(), 15u * 1024);
}

TEST(Thumbnail, SmallPicturesAndOtherFormatsPassAsTheyAre) {
  // Both pictures already fit: 120 is below 192, and 96 equals the size asked for, so the limit
  // itself counts as fitting.
  EXPECT_EQ(make(make_jpeg(120, 80), 192, nullptr), THUMB_ORIGINAL);
  EXPECT_EQ(make(make_png(96, 96, false), 96, nullptr), THUMB_ORIGINAL);
  bytes gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0};
  EXPECT_EQ(make(gif, 192, nullptr), THUMB_ORIGINAL);
  bytes big_unknown(1024 * 1024, 'x');
  EXPECT_EQ(make(big_unknown, 192, nullptr), THUMB_REFUSED);
}

// The PNG's header chunk with other dimensions and a correct checksum, so
// that the reader believes it.
static bytes png_claiming(png_uint_32 width, png_uint_32 height) {
  bytes png = make_png(16, 16, false);
  unsigned char *ihdr = png.data() + 8; // length, "IHDR", 13 bytes, CRC
  for (int i = 0; i < 4; i++) {
    // PNG numbers are big-endian: 100000 is 0x000186a0 and is written as 00 01 86 a0.
    ihdr[8 + i] = (unsigned char)(width >> (24 - 8 * i));
    ihdr[12 + i] = (unsigned char)(height >> (24 - 8 * i));
  }
  // The checksum covers the chunk type and its data, 4 + 13 = 17 bytes, but not the length field,
  // hence the start at ihdr + 4.
  uint32_t crc = (uint32_t)crc32(0, ihdr + 4, 17);
  for (int i = 0; i < 4; i++)
    ihdr[21 + i] = (unsigned char)(crc >> (24 - 8 * i));
  return png;
}

// A 16 x 16 JPEG whose frame header (SOF0, or SOF2 when progressive)
// claims other dimensions.
static bytes jpeg_claiming(unsigned width, unsigned height, int flags = 0,
                           int subsampling = TJSAMP_420) {
  bytes jpeg = make_jpeg(16, 16, 200, 40, 40, flags, subsampling);
  // Starts behind the two-byte start marker. In a frame header the height comes before the width,
  // at offsets 5 and 7 from the marker; the loop bound keeps offset 8 inside the data.
  for (size_t i = 2; i + 9 < jpeg.size(); i++)
    if (jpeg[i] == 0xff && (jpeg[i + 1] == 0xc0 || jpeg[i + 1] == 0xc2)) {
      jpeg[i + 5] = (unsigned char)(height >> 8);
      jpeg[i + 6] = (unsigned char)height;
      jpeg[i + 7] = (unsigned char)(width >> 8);
      jpeg[i + 8] = (unsigned char)width;
      break;
    }
  return jpeg;
}

// The same with a first scan of only the first of its three components,
// so that the rest would have to follow in later scans.
static bytes jpeg_claiming_in_scans(unsigned width, unsigned height) {
  bytes jpeg = jpeg_claiming(width, height, 0, TJSAMP_444);
  for (size_t i = 2; i + 12 < jpeg.size(); i++)
    if (jpeg[i] == 0xff && jpeg[i + 1] == 0xda && jpeg[i + 4] == 3) {
      jpeg[i + 3] = 8; // its length: 6 + 2 a component
      jpeg[i + 4] = 1;
      // Removes the two-byte entries of the second and third components. The first entry, at i +
      // 5, and the three closing parameter bytes stay, which matches the new length of 8.
      jpeg.erase(jpeg.begin() + (long)i + 7, jpeg.begin() + (long)i + 11);
      break;
    }
  return jpeg;
}

// The peak of the whole process, in KiB on Linux. It never falls, so a difference shows only
// growth beyond the earlier peak.
static long peak_rss_kib(void) {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(Thumbnail, HostileDimensionsAreRefusedBeforeDecoding) {
  EXPECT_EQ(make(png_claiming(100000, 100000), 192, nullptr), THUMB_REFUSED);
  EXPECT_EQ(make(png_claiming(5000, 5000), 192, nullptr), THUMB_REFUSED);
  EXPECT_EQ(make(jpeg_claiming(65000, 65000), 192, nullptr), THUMB_REFUSED);
  EXPECT_EQ(make(jpeg_claiming(0, 100), 192, nullptr), THUMB_REFUSED);
}

// A few hundred bytes that claim a picture libjpeg would buffer whole, at
// 1.5 GiB for 16384 x 16384 in full colour, are refused before it does.
TEST(Thumbnail, PicturesInSeveralScansAreBoundedByTheirBuffer) {
  long before = peak_rss_kib();
  // At two bytes a coefficient each claim needs more than the 256 MiB allowed below: 16384 x 8192
  // in 4:2:0 takes 16384 * 8192 * 1.5 * 2 bytes = 384 MiB, and the grayscale one 512 MiB.
  struct {
    const char *name;
    bytes picture;
  } cases[] = {
      {"progressive",
       jpeg_claiming(16384, 16384, TJFLAG_PROGRESSIVE, TJSAMP_444)},
      {"progressive 4:2:0",
       jpeg_claiming(16384, 8192, TJFLAG_PROGRESSIVE, TJSAMP_420)},
      {"sequential in scans", jpeg_claiming_in_scans(16384, 16384)},
      {"grayscale",
       jpeg_claiming(16384, 16384, TJFLAG_PROGRESSIVE, TJSAMP_GRAY)},
  };
  for (auto &c : cases) {
    EXPECT_LT(c.picture.size(), 1000u) << c.name;
    EXPECT_EQ(make(c.picture, 192, nullptr), THUMB_REFUSED) << c.name;
  }
  EXPECT_LT(peak_rss_kib() - before, 256 * 1024);
}

TEST(Thumbnail, TruncatedAndCorruptPicturesNeverCrash) {
  bytes good_jpeg = make_jpeg(600, 600), good_png = make_png(600, 400, true);
  for (size_t cut :
       {(size_t)2, (size_t)10, good_jpeg.size() / 3, good_jpeg.size() - 2}) {
    bytes part(good_jpeg.begin(), good_jpeg.begin() + (long)cut);
    make(part, 192, nullptr); // refused or made from what is there
    // The cuts are chosen from the JPEG's length, so the remainder keeps them within the PNG.
    bytes png_part(good_png.begin(),
                   good_png.begin() + (long)(cut % good_png.size()));
    make(png_part, 192, nullptr);
  }
  // A fixed seed gives the same damage on each run, so a failure can be repeated.
  std::mt19937 random(2024);
  for (int round = 0; round < 400; round++) {
    // Odd rounds damage the JPEG, even ones the PNG, with one to eight bytes overwritten.
    bytes picture = round % 2 ? good_jpeg : good_png;
    int flips = 1 + (int)(random() % 8);
    for (int f = 0; f < flips; f++)
      picture[random() % picture.size()] = (unsigned char)random();
    bytes out;
    // Any result is accepted, but a thumbnail that was made must decode and have a longer side of
    // 96, even if the damage changed the source's dimensions.
    if (make(picture, 96, &out) == THUMB_MADE) {
      decoded d = read_jpeg(out.data(), out.size());
      EXPECT_EQ(d.width > d.height ? d.width : d.height, 96);
    }
  }
}

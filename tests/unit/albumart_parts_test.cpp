// The pieces of the cover picture path that need no MPD: reading the uri
// parameter, the content type, and the picture cache's bounds.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "albumart.h"
#include "picture_cache.h"

namespace {

// A row gets BAD when the parameter is missing, empty or holds a broken escape, and REFUSED when
// it decodes but names something not allowed. The refusals are judged on the decoded text, so
// "%2E%2E" counts as ".." and "%2F" as a leading slash. ".." is refused only as a whole path
// segment: "a/..b/c.." passes.
TEST(AlbumartUri, DecodesChecksAndRefuses) {
  struct Case {
    const char *query; // nullptr: no query string
    enum albumart_uri result;
    const char *uri; // decoded, for ALBUMART_URI_OK
  } cases[] = {
      {"uri=albums%2FAurora%2F01%20Dawn.flac", ALBUMART_URI_OK,
       "albums/Aurora/01 Dawn.flac"},
      {"uri=a/b+c.flac", ALBUMART_URI_OK, "a/b+c.flac"}, // "+" is a plus
      {"x=1&uri=a%26b%3Fc%23d%25e.flac&y", ALBUMART_URI_OK, "a&b?c#d%e.flac"},
      {"uri=%C3%A9t%c3%a9.flac", ALBUMART_URI_OK, "\xC3\xA9t\xC3\xA9.flac"},
      {"uri=a/..b/c..", ALBUMART_URI_OK, "a/..b/c.."},
      {"uri=a/./b.flac", ALBUMART_URI_OK, "a/./b.flac"}, // MPD's to judge
      {nullptr, ALBUMART_URI_BAD, nullptr},
      {"", ALBUMART_URI_BAD, nullptr},
      {"uri=", ALBUMART_URI_BAD, nullptr},
      {"uri", ALBUMART_URI_BAD, nullptr},
      {"xuri=a.flac", ALBUMART_URI_BAD, nullptr},
      {"uri=a%2", ALBUMART_URI_BAD, nullptr},
      {"uri=a%g0.flac", ALBUMART_URI_BAD, nullptr},
      {"uri=..", ALBUMART_URI_REFUSED, nullptr},
      {"uri=../a.flac", ALBUMART_URI_REFUSED, nullptr},
      {"uri=a/%2E%2E/b.flac", ALBUMART_URI_REFUSED, nullptr},
      {"uri=a/b/..", ALBUMART_URI_REFUSED, nullptr},
      {"uri=/a.flac", ALBUMART_URI_REFUSED, nullptr},
      {"uri=%2Fa.flac", ALBUMART_URI_REFUSED, nullptr},
      {"uri=a%00.flac", ALBUMART_URI_REFUSED, nullptr},
      {"uri=a%0D%0Aclear", ALBUMART_URI_REFUSED, nullptr},
      {"uri=a%7F", ALBUMART_URI_REFUSED, nullptr},
      {"uri=http://host/x", ALBUMART_URI_REFUSED, nullptr},
      {"uri=smb%3A%2F%2Fhost%2Fx.flac", ALBUMART_URI_REFUSED, nullptr},
  };
  for (const auto &k : cases) {
    // The row without a query needs a text of its own here, as a null pointer cannot name it in a
    // failure.
    SCOPED_TRACE(k.query ? k.query : "(none)");
    char out[ALBUMART_MAX_URI + 1];
    EXPECT_EQ(albumart_song_uri(k.query, out, sizeof out), k.result);
    // The buffer is compared only after OK; the other rows make no claim about what it holds and
    // carry a null `uri`.
    if (k.result == ALBUMART_URI_OK) {
      EXPECT_STREQ(out, k.uri);
    }
  }
}

TEST(AlbumartUri, LengthBound) {
  char out[ALBUMART_MAX_URI + 1];
  std::string longest = "uri=" + std::string(ALBUMART_MAX_URI, 'a');
  EXPECT_EQ(albumart_song_uri(longest.c_str(), out, sizeof out),
            ALBUMART_URI_OK);
  EXPECT_EQ(strlen(out), (size_t)ALBUMART_MAX_URI);
  // One byte past the bound gives BAD, not REFUSED, and not a shortened uri.
  std::string over = longest + "a";
  EXPECT_EQ(albumart_song_uri(over.c_str(), out, sizeof out), ALBUMART_URI_BAD);
  // Escapes count as the byte they stand for.
  std::string encoded = "uri=";
  // The query is now three times as long as the bound, yet each "%41" decodes to one "A", so the
  // result fits exactly. A length check on the raw query would fail this.
  for (int i = 0; i < ALBUMART_MAX_URI; i++)
    encoded += "%41";
  EXPECT_EQ(albumart_song_uri(encoded.c_str(), out, sizeof out),
            ALBUMART_URI_OK);
  // A smaller buffer bounds it too.
  char small[8];
  // Seven characters and the terminating NUL fill the 8 bytes; the eight characters below would
  // need a ninth.
  EXPECT_EQ(albumart_song_uri("uri=1234567", small, sizeof small),
            ALBUMART_URI_OK);
  EXPECT_EQ(albumart_song_uri("uri=12345678", small, sizeof small),
            ALBUMART_URI_BAD);
}

// MPD's type is not compared with the bytes: JPEG data sent as "image/png" stays "image/png". Case
// and the "image/jpg" spelling are normalised. When the type is absent or not accepted, the
// leading bytes decide, and unknown bytes give "application/octet-stream".
TEST(AlbumartType, MpdTypeWhenSafeElseMagicBytes) {
  struct Case {
    // Rows with zero bytes pass an explicit length, since a plain literal would end at the first
    // zero: the RIFF rows would shrink from 16 bytes to 5 and lose the "WEBP" that tells them from
    // "WAVE".
    std::string bytes;
    const char *mpd_type;
    const char *type;
  } cases[] = {
      {"\xFF\xD8\xFF\xE0rest", nullptr, "image/jpeg"},
      {std::string("\x89PNG\r\n\x1A\n\0\0", 10), nullptr, "image/png"},
      {"GIF89a...", nullptr, "image/gif"},
      {"GIF87a...", nullptr, "image/gif"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), nullptr, "image/webp"},
      {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), nullptr,
       "application/octet-stream"},
      {"\xFF\xD8", nullptr, "application/octet-stream"}, // too short
      {"", nullptr, "application/octet-stream"},
      // MPD's type from the tag wins when it is a plain picture type...
      {"\xFF\xD8\xFF\xE0", "image/png", "image/png"},
      {"\xFF\xD8\xFF\xE0", "IMAGE/JPEG", "image/jpeg"},
      {"\xFF\xD8\xFF\xE0", "image/jpg", "image/jpeg"},
      // ...and is ignored when a browser could run it as a page.
      {"<html><script>", "text/html", "application/octet-stream"},
      {"\x89PNG\r\n\x1A\n", "image/svg+xml", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg\r\nSet-Cookie: x", "image/jpeg"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.bytes);
    const auto *data = reinterpret_cast<const unsigned char *>(k.bytes.data());
    EXPECT_STREQ(albumart_picture_type(data, k.bytes.size(), k.mpd_type),
                 k.type);
  }
}

// Two blocks are equal just when `len` and `fill` both match, which the etag checks rely on. The
// tests pass the block to picture_cache_store and do not free it themselves.
unsigned char *bytes_of(size_t len, unsigned char fill) {
  auto *data = static_cast<unsigned char *>(malloc(len));
  memset(data, fill, len);
  return data;
}

class PictureCache : public ::testing::Test {
protected:
  // The cache functions take no handle, so all tests share one cache. Without this, "a.flac" from
  // one test could be found by the next, and the eviction counts would start from a cache already
  // in use.
  void TearDown() override { picture_cache_clear(); }
  static std::string song(int i) {
    return "song" + std::to_string(i) + ".flac";
  }
};

TEST_F(PictureCache, KeepsPicturesAndTheirAbsence) {
  const cached_picture *stored = picture_cache_store("a.flac", bytes_of(100, 1),
                                                     100, "image/png", true, 0);
  ASSERT_NE(stored, nullptr);
  EXPECT_STREQ(stored->type, "image/png");
  EXPECT_EQ(stored->etag[0], '"');
  // Null data with length 0 records that the song has no picture.
  picture_cache_store("none.flac", nullptr, 0, "", false, 0);

  const cached_picture *a = picture_cache_find("a.flac", 1000);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->len, 100u);
  EXPECT_EQ(a->data[99], 1);
  EXPECT_TRUE(a->embedded);
  // An entry with null data means "known to have none", while a null entry, as for "b.flac" below,
  // means nothing is known. Callers must test both pointers.
  const cached_picture *none = picture_cache_find("none.flac", 1000);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->data, nullptr);
  EXPECT_EQ(picture_cache_find("b.flac", 1000), nullptr);

  // Same bytes, same tag; other bytes, another tag.
  std::string etag = a->etag;
  // The uri and the embedded flag differ from those of "a.flac", so an equal tag shows that
  // neither goes into it. `etag` is a std::string, which makes this a comparison of text, not of
  // pointers.
  EXPECT_EQ(picture_cache_store("b.flac", bytes_of(100, 1), 100, "image/png",
                                false, 0)
                ->etag,
            etag);
  EXPECT_NE(picture_cache_store("c.flac", bytes_of(100, 2), 100, "image/png",
                                false, 0)
                ->etag,
            etag);
  // Same fill, one byte longer: the length alone must change the tag.
  EXPECT_NE(picture_cache_store("d.flac", bytes_of(101, 1), 101, "image/png",
                                false, 0)
                ->etag,
            etag);
}

// An answer keeps the content type of the entry it was made from, while
// the other worker may free the entry or store the song again before the
// answer is sent.
TEST_F(PictureCache, ATypeOutlivesItsEntry) {
  // Only the type pointer is kept, not the entry. It must stay readable after the replacement and
  // the clear below, so the type's text cannot be storage that goes away with the entry.
  const char *type =
      picture_cache_store("a.flac", bytes_of(10, 1), 10, "image/png", false, 0)
          ->type;
  picture_cache_store("a.flac", bytes_of(10, 2), 10, "image/gif", false, 0);
  EXPECT_STREQ(type, "image/png");
  picture_cache_clear();
  EXPECT_STREQ(type, "image/png");
}

TEST_F(PictureCache, EntriesExpire) {
  // Stored at 5000 with a life of 300000 ms: found at 304999, gone at 305000.
  picture_cache_store("a.flac", bytes_of(10, 1), 10, "image/png", false, 5000);
  // Five minutes, as the README says.
  EXPECT_NE(picture_cache_find("a.flac", 5000 + 5 * 60 * 1000 - 1), nullptr);
  EXPECT_EQ(picture_cache_find("a.flac", 5000 + 5 * 60 * 1000), nullptr);
  // An earlier time does not bring the expired entry back.
  EXPECT_EQ(picture_cache_find("a.flac", 0), nullptr); // freed on expiry
}

TEST_F(PictureCache, StoringAgainReplaces) {
  picture_cache_store("a.flac", bytes_of(10, 1), 10, "image/png", false, 0);
  picture_cache_store("a.flac", bytes_of(20, 2), 20, "image/gif", false, 0);
  const cached_picture *a = picture_cache_find("a.flac", 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->len, 20u);
  EXPECT_STREQ(a->type, "image/gif");
}

// The least recently used entry goes first, whether the bound is the
// count or the bytes; a found entry counts as used.
TEST_F(PictureCache, EvictsLeastRecentlyUsed) {
  // Every call uses time 0, so only the order of use can decide who goes. The ten-byte pictures
  // must together stay within PICTURE_CACHE_BYTES, or the byte bound would evict first.
  for (int i = 0; i < PICTURE_CACHE_ENTRIES; i++)
    picture_cache_store(song(i).c_str(), bytes_of(10, 1), 10, "image/png",
                        false, 0);
  // This lookup is a step of the test: it makes song(1) the least recently used. The entry without
  // a picture stored next takes a place like any other and pushes song(1) out.
  ASSERT_NE(picture_cache_find(song(0).c_str(), 0), nullptr);
  picture_cache_store("new.flac", nullptr, 0, "", false, 0);
  EXPECT_NE(picture_cache_find(song(0).c_str(), 0), nullptr);
  EXPECT_EQ(picture_cache_find(song(1).c_str(), 0), nullptr);
  EXPECT_NE(picture_cache_find(song(2).c_str(), 0), nullptr);
  EXPECT_NE(picture_cache_find("new.flac", 0), nullptr);

  // Starts the byte bound from an empty cache, so that leftover songs neither add bytes nor get
  // evicted in place of "y.flac".
  picture_cache_clear();
  // Division rounds down, so three such pictures fit: a bound of 100 would give 33, with 99 for
  // three and 132 for four.
  const size_t third = PICTURE_CACHE_BYTES / 3;
  picture_cache_store("x.flac", bytes_of(third, 1), third, "image/png", false,
                      0);
  picture_cache_store("y.flac", bytes_of(third, 2), third, "image/png", false,
                      0);
  picture_cache_store("z.flac", bytes_of(third, 3), third, "image/png", false,
                      0);
  // Moves "x.flac" ahead of "y.flac", so the fourth picture evicts "y.flac"; dropping that one
  // frees enough room.
  ASSERT_NE(picture_cache_find("x.flac", 0), nullptr);
  picture_cache_store("w.flac", bytes_of(third, 4), third, "image/png", false,
                      0);
  EXPECT_NE(picture_cache_find("x.flac", 0), nullptr);
  EXPECT_EQ(picture_cache_find("y.flac", 0), nullptr);
  EXPECT_NE(picture_cache_find("z.flac", 0), nullptr);
  EXPECT_NE(picture_cache_find("w.flac", 0), nullptr);

  // A picture larger than the whole cache is not kept.
  EXPECT_EQ(picture_cache_store("big.flac",
                                bytes_of(PICTURE_CACHE_BYTES + 1, 5),
                                PICTURE_CACHE_BYTES + 1, "image/png", false, 0),
            nullptr);
  // The refused picture must not have emptied the cache to make room for itself.
  EXPECT_NE(picture_cache_find("x.flac", 0), nullptr);
}

} // namespace

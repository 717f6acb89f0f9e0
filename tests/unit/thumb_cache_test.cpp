// The thumbnail stores: a hit from memory and, after a restart, from disk;
// a changed song or size is a miss; the disk keeps to its bound and drops
// the least recently used; a damaged file reads as a miss.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "test_files.h"
#include "thumb_cache.h"

static std::string key_of(const std::string &uri, const char *modified,
                          int size) {
  char key[THUMB_CACHE_MAX_KEY];
  EXPECT_TRUE(thumb_cache_key(uri.c_str(), modified, size, key));
  return key;
}

static std::string found(const std::string &key) {
  unsigned char *data = nullptr;
  size_t len = 0;
  if (!thumb_cache_find(key.c_str(), &data, &len)) return "<miss>";
  std::string text((const char *)data, len);
  free(data);
  return text;
}

static void store(const std::string &key, const std::string &data) {
  thumb_cache_store(key.c_str(), (const unsigned char *)data.data(),
                    data.size());
}

static long long dir_bytes(const std::string &dir) {
  long long total = 0;
  DIR *d = opendir(dir.c_str());
  while (struct dirent *e = d != nullptr ? readdir(d) : nullptr) {
    struct stat st;
    std::string path = dir + "/" + e->d_name;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      total += st.st_size;
  }
  if (d != nullptr) closedir(d);
  return total;
}

class ThumbCache : public ::testing::Test {
protected:
  std::string dir;
  void SetUp() override {
    dir = make_test_dir("thumbs");
    ASSERT_EQ(thumb_cache_open((dir + "/cache").c_str()), 0);
  }
  void TearDown() override {
    thumb_cache_close();
    remove_test_dir(dir);
  }
};

TEST_F(ThumbCache, HitsSurviveARestartAndChangesMiss) {
  std::string a = key_of("Artist/Album/01.flac", "2026-01-02T03:04:05Z", 192);
  store(a, "jpeg-a");
  EXPECT_EQ(found(a), "jpeg-a");
  thumb_cache_close(); // the idle stop
  ASSERT_EQ(thumb_cache_open((dir + "/cache").c_str()), 0);
  EXPECT_EQ(found(a), "jpeg-a");
  EXPECT_EQ(found(key_of("Artist/Album/01.flac", "2026-02-02T03:04:05Z", 192)),
            "<miss>");
  EXPECT_EQ(found(key_of("Artist/Album/01.flac", "2026-01-02T03:04:05Z", 96)),
            "<miss>");
}

TEST_F(ThumbCache, DiskKeepsItsBoundDroppingTheLeastUsed) {
  std::string picture(1000 * 1000, 'p');
  std::string first = key_of("song-0", "t", 768);
  for (int i = 0; i < 80; i++) {
    store(key_of("song-" + std::to_string(i), "t", 768), picture);
    if (i % 10 == 0) found(first); // kept in use
  }
  EXPECT_LE(dir_bytes(dir + "/cache"), THUMB_CACHE_DISK_BYTES);
  thumb_cache_close();
  ASSERT_EQ(thumb_cache_open((dir + "/cache").c_str()), 0);
  EXPECT_EQ(found(key_of("song-79", "t", 768)).size(), picture.size());
  EXPECT_EQ(found(first).size(), picture.size());
  EXPECT_EQ(found(key_of("song-1", "t", 768)), "<miss>");
}

TEST_F(ThumbCache, ADamagedFileIsAMiss) {
  std::string a = key_of("damaged.flac", "t", 192);
  store(a, "a thumbnail");
  thumb_cache_close();
  DIR *d = opendir((dir + "/cache").c_str());
  while (struct dirent *e = readdir(d))
    if (e->d_name[0] != '.')
      write_test_file(dir + "/cache/" + e->d_name, "kelp-thumb");
  closedir(d);
  ASSERT_EQ(thumb_cache_open((dir + "/cache").c_str()), 0);
  EXPECT_EQ(found(a), "<miss>");
}

TEST(ThumbCacheKey, TooLongAUriHasNoKey) {
  char key[THUMB_CACHE_MAX_KEY];
  std::string uri(THUMB_CACHE_MAX_KEY, 'u');
  EXPECT_FALSE(thumb_cache_key(uri.c_str(), "t", 192, key));
  EXPECT_TRUE(thumb_cache_key(std::string(2048, 'u').c_str(),
                              "2026-01-02T03:04:05Z", 768, key));
}

// The thumbnail stores: a hit from memory and, after a restart, from disk;
// a changed song or size is a miss; the disk keeps to its bound and drops
// the least recently used; a damaged or cut file reads as a miss and goes,
// as does what a writer left half written; files another kelp removed are
// no longer counted.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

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

// The names of the files in `dir`, dot files aside.
static std::vector<std::string> names_in(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  while (struct dirent *e = d != nullptr ? readdir(d) : nullptr)
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  if (d != nullptr) closedir(d);
  return names;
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

// A file that lost its end (a crash, a full disk) still begins with the
// right key; it must not be taken for the thumbnail.
TEST_F(ThumbCache, AFileCutShortIsAMissAndGoes) {
  std::string a = key_of("cut.flac", "t", 192);
  store(a, std::string(5000, 'j'));
  thumb_cache_close();
  std::vector<std::string> files = names_in(dir + "/cache");
  ASSERT_EQ(files.size(), 1u);
  std::string path = dir + "/cache/" + files[0];
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  ASSERT_EQ(truncate(path.c_str(), st.st_size - 1000), 0);
  ASSERT_EQ(thumb_cache_open((dir + "/cache").c_str()), 0);
  EXPECT_EQ(found(a), "<miss>");
  EXPECT_TRUE(names_in(dir + "/cache").empty());
}

TEST_F(ThumbCache, FilesLeftHalfWrittenAreRemoved) {
  std::string cache = dir + "/cache";
  std::string old_one = "00000000000000ab.thumb.4242-1.new";
  std::string young_one = "00000000000000cd.thumb.4243-7.new"; // being written
  ASSERT_TRUE(write_test_file(cache + "/" + old_one, "kelp-thumb"));
  ASSERT_TRUE(write_test_file(cache + "/" + young_one, "kelp-thumb"));
  struct timespec times[2] = {{time(nullptr) - 3600, 0},
                              {time(nullptr) - 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (cache + "/" + old_one).c_str(), times, 0), 0);
  thumb_cache_close();
  ASSERT_EQ(thumb_cache_open(cache.c_str()), 0);
  EXPECT_EQ(names_in(cache), std::vector<std::string>{young_one});
}

// Another kelp on the same directory (the one stopping while the next
// starts) removed half the files: once missed they no longer count, so
// the rest are not dropped to make room that is there.
TEST_F(ThumbCache, FilesRemovedByAnotherAreNoLongerCounted) {
  std::string cache = dir + "/cache";
  std::string picture(1000 * 1000, 'p');
  auto key = [](int i) { return key_of("s" + std::to_string(i), "t", 768); };
  for (int i = 0; i < 60; i++)
    store(key(i), picture);
  thumb_cache_close(); // a fresh start: nothing in memory
  ASSERT_EQ(thumb_cache_open(cache.c_str()), 0);
  for (int i = 0; i < 60; i += 2) {
    char hashed[64];
    thumb_cache_etag(key(i).c_str(), hashed, sizeof hashed); // "t<hash>"
    std::string name = std::string(hashed + 2, 16) + ".thumb";
    ASSERT_EQ(unlink((cache + "/" + name).c_str()), 0) << name;
    EXPECT_EQ(found(key(i)), "<miss>");
  }
  for (int i = 60; i < 90; i++)
    store(key(i), picture);
  for (int i = 1; i < 90; i += i < 60 ? 2 : 1)
    EXPECT_EQ(found(key(i)).size(), picture.size()) << i;
}

TEST(ThumbCacheKey, TooLongAUriHasNoKey) {
  char key[THUMB_CACHE_MAX_KEY];
  std::string uri(THUMB_CACHE_MAX_KEY, 'u');
  EXPECT_FALSE(thumb_cache_key(uri.c_str(), "t", 192, key));
  EXPECT_TRUE(thumb_cache_key(std::string(2048, 'u').c_str(),
                              "2026-01-02T03:04:05Z", 768, key));
}

// Cover thumbnails and covers by album at /albumart, through the real
// binary and a real MPD: every size scales the longer side, in the cover's
// colour; entity tags and 304 as for the pictures themselves; a small
// cover comes as it is; the album form finds its song under the album
// artist or, lacking one, the artist; thumbnails of embedded pictures
// outlive a restart in the cache directory and are served from it without
// a picture from MPD, while a changed cover file gets a new thumbnail.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "answers_at_once.h"
#include "fake_mpd.h"
#include "http_client.h"
#include "kelp_process.h"
#include "mpd_fixture.h"
#include "suite_env.h"
#include "thumb_cache.h"

namespace {

std::string jpeg_of(const std::vector<unsigned char> &pixels, int width,
                    int height);

std::string jpeg_picture(int width, int height, unsigned char r,
                         unsigned char g, unsigned char b) {
  std::vector<unsigned char> pixels((size_t)width * height * 3);
  for (size_t i = 0; i < pixels.size(); i += 3) {
    pixels[i] = r;
    pixels[i + 1] = g;
    pixels[i + 2] = b;
  }
  return jpeg_of(pixels, width, height);
}

// A picture of noise, whose thumbnails are large (tens of KB and more).
std::string noise_picture(int width, int height, unsigned seed) {
  std::vector<unsigned char> pixels((size_t)width * height * 3);
  std::minstd_rand random(seed);
  for (unsigned char &p : pixels)
    p = (unsigned char)(random() >> 8);
  return jpeg_of(pixels, width, height);
}

std::string jpeg_of(const std::vector<unsigned char> &pixels, int width,
                    int height) {
  tjhandle tj = tjInitCompress();
  unsigned char *jpeg = nullptr;
  unsigned long len = 0;
  tjCompress2(tj, pixels.data(), width, 0, height, TJPF_RGB, &jpeg, &len,
              TJSAMP_420, 90, 0);
  std::string out((const char *)jpeg, len);
  tjFree(jpeg);
  tjDestroy(tj);
  return out;
}

struct Decoded {
  int width = 0, height = 0;
  unsigned char r = 0, g = 0, b = 0; // the middle pixel
};

Decoded decode(const std::string &jpeg) {
  Decoded d;
  tjhandle tj = tjInitDecompress();
  int subsampling, colorspace;
  if (tjDecompressHeader3(tj, (const unsigned char *)jpeg.data(), jpeg.size(),
                          &d.width, &d.height, &subsampling,
                          &colorspace) == 0) {
    std::vector<unsigned char> px((size_t)d.width * d.height * 3);
    tjDecompress2(tj, (const unsigned char *)jpeg.data(), jpeg.size(),
                  px.data(), d.width, 0, d.height, TJPF_RGB, 0);
    size_t mid = ((size_t)d.height / 2 * d.width + d.width / 2) * 3;
    d.r = px[mid];
    d.g = px[mid + 1];
    d.b = px[mid + 2];
  }
  tjDestroy(tj);
  return d;
}

std::string get(const std::string &target, const std::string &headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
         "\r\n";
}

// A one-second FLAC with the given tags, made with sox and metaflac.
bool write_song(const std::string &path, const std::vector<std::string> &tags) {
  std::string dir = path.substr(0, path.rfind('/'));
  std::string cmd = "mkdir -p " + sh_quote(dir) + " && sox -n -r 8000 -c 1 " +
                    sh_quote(path) + " synth 1 sine 440 2>/dev/null";
  for (const auto &tag : tags)
    cmd += " && metaflac --set-tag=" + sh_quote(tag) + " " + sh_quote(path);
  return system(cmd.c_str()) == 0;
}

// Embeds `jpeg` in the FLAC at `path`, or with an empty `jpeg` takes its
// pictures out; the file's modification time stays either way.
bool set_embedded_picture(const std::string &path, const std::string &jpeg) {
  std::string picture = path + ".jpg";
  std::string cmd =
      "metaflac --preserve-modtime --remove --block-type=PICTURE " +
      sh_quote(path);
  if (!jpeg.empty()) {
    if (!write_test_file(picture, jpeg)) return false;
    cmd += " && metaflac --preserve-modtime --import-picture-from=" +
           sh_quote(picture) + " " + sh_quote(path);
  }
  bool done = system(cmd.c_str()) == 0;
  unlink(picture.c_str());
  return done;
}

class Thumbnails : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    mpd_ = new MpdFixture();
    music_ = mpd_->dir() + "/own";
    cache_ = mpd_->dir() + "/thumbs";
    ASSERT_TRUE(write_song(music_ + "/Wide/01.flac",
                           {"TITLE=One", "ARTIST=Red Band", "ALBUM=Wide",
                            "ALBUMARTIST=The Reds"}));
    ASSERT_TRUE(write_test_file(music_ + "/Wide/cover.jpg",
                                jpeg_picture(1200, 800, 220, 30, 30)));
    ASSERT_TRUE(write_song(
        music_ + "/Tall/01.flac",
        {"TITLE=Two", "ARTIST=Blue (Band) \"==\"", "ALBUM=Tall \\ Album"}));
    ASSERT_TRUE(write_test_file(music_ + "/Tall/cover.jpg",
                                jpeg_picture(500, 1000, 30, 30, 220)));
    ASSERT_TRUE(write_song(music_ + "/Tiny/01.flac",
                           {"TITLE=Three", "ARTIST=Small", "ALBUM=Tiny"}));
    ASSERT_TRUE(write_test_file(music_ + "/Tiny/cover.jpg",
                                jpeg_picture(64, 64, 30, 220, 30)));
    ASSERT_TRUE(write_song(music_ + "/Inlay/01.flac",
                           {"TITLE=Four", "ARTIST=Inside", "ALBUM=Inlay"}));
    ASSERT_TRUE(set_embedded_picture(music_ + "/Inlay/01.flac",
                                     jpeg_picture(600, 600, 220, 220, 30)));
    mpd_->use_music_dir(music_);
    ASSERT_TRUE(mpd_->start()) << mpd_->log();
    kelp_ = new KelpProcess();
    ASSERT_TRUE(start_kelp()) << kelp_->err();
  }
  static void TearDownTestSuite() { end_suite(kelp_, mpd_); }

  static bool start_kelp() {
    KelpOptions o;
    o.args = mpd_address_args(*mpd_);
    o.args.push_back("--cache-dir");
    o.args.push_back(cache_);
    return kelp_->start(o) && kelp_->wait_for_output("MPD connected.\n", 5000);
  }

  std::optional<HttpResponse> ask(const std::string &target,
                                  const std::string &headers = "") {
    HttpClient client;
    if (!client.connect(kelp_->port()) || !client.send(get(target, headers)))
      return std::nullopt;
    return client.read_response(10000);
  }

  static MpdFixture *mpd_;
  static KelpProcess *kelp_;
  static std::string music_, cache_;
};
MpdFixture *Thumbnails::mpd_ = nullptr;
KelpProcess *Thumbnails::kelp_ = nullptr;
std::string Thumbnails::music_, Thumbnails::cache_;

TEST_F(Thumbnails, EverySizeScalesTheLongerSide) {
  struct {
    const char *target;
    int width, height;
    unsigned char r, g, b;
  } cases[] = {
      {"/albumart?uri=Wide%2F01.flac&size=96", 96, 64, 220, 30, 30},
      {"/albumart?uri=Wide%2F01.flac&size=192", 192, 128, 220, 30, 30},
      {"/albumart?size=384&uri=Wide%2F01.flac", 384, 256, 220, 30, 30},
      {"/albumart?uri=Wide%2F01.flac&size=768", 768, 512, 220, 30, 30},
      {"/albumart?uri=Tall%2F01.flac&size=192", 96, 192, 30, 30, 220},
      {"/albumart?artist=The%20Reds&album=Wide&size=192", 192, 128, 220, 30,
       30},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.target);
    auto r = ask(c.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r->header("Content-Type").value_or(""), "image/jpeg");
    EXPECT_EQ(r->header("Cache-Control").value_or(""), "max-age=3600");
    Decoded d = decode(r->body);
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.height, c.height);
    EXPECT_NEAR(d.r, c.r, 8);
    EXPECT_NEAR(d.g, c.g, 8);
    EXPECT_NEAR(d.b, c.b, 8);
    EXPECT_LE(r->body.size(), 15u * 1024 * (c.width > 192 ? 8 : 1));
  }
}

TEST_F(Thumbnails, EntityTagsAnd304) {
  auto first = ask("/albumart?uri=Wide%2F01.flac&size=192");
  ASSERT_TRUE(first);
  std::string etag = first->header("ETag").value_or("");
  ASSERT_FALSE(etag.empty());
  auto again = ask("/albumart?uri=Wide%2F01.flac&size=192",
                   "If-None-Match: " + etag + "\r\n");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status_line, "HTTP/1.1 304 Not Modified");
  EXPECT_EQ(again->header("ETag").value_or(""), etag);
  EXPECT_TRUE(again->body.empty());
  // Another size is another picture.
  auto other = ask("/albumart?uri=Wide%2F01.flac&size=96",
                   "If-None-Match: " + etag + "\r\n");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status_line, "HTTP/1.1 200 OK");
  EXPECT_NE(other->header("ETag").value_or(""), etag);
}

TEST_F(Thumbnails, SmallCoversAndAlbumsAsTheyAre) {
  std::string tiny = read_test_file(music_ + "/Tiny/cover.jpg");
  std::string tall = read_test_file(music_ + "/Tall/cover.jpg");
  struct {
    const char *target;
    std::string body;
  } cases[] = {
      {"/albumart?uri=Tiny%2F01.flac&size=192", tiny},
      // No album artist: found under the artist. Quotes, a backslash,
      // parentheses and "==" reach MPD as the values they are.
      {"/albumart?artist=Blue%20(Band)%20%22%3D%3D%22&album=Tall%20%5C%20Album",
       tall},
      {"/albumart?artist=Small&album=Tiny&size=768", tiny},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.target);
    auto r = ask(c.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
    EXPECT_TRUE(r->body == c.body) << r->body.size();
  }
}

TEST_F(Thumbnails, RefusalsAndMisses) {
  struct {
    const char *target;
    const char *status;
  } cases[] = {
      {"/albumart?uri=Wide%2F01.flac&size=100", "HTTP/1.1 400 Bad Request"},
      {"/albumart?uri=Wide%2F01.flac&size=", "HTTP/1.1 400 Bad Request"},
      {"/albumart?uri=Wide%2F01.flac&size=192px", "HTTP/1.1 400 Bad Request"},
      {"/albumart?uri=Wide%2F01.flac&size=-192", "HTTP/1.1 400 Bad Request"},
      {"/albumart?artist=The%20Reds", "HTTP/1.1 400 Bad Request"},
      {"/albumart?album=Wide", "HTTP/1.1 400 Bad Request"},
      {"/albumart?artist=Nobody&album=Wide", "HTTP/1.1 404 Not Found"},
      {"/albumart?artist=The%20Reds%0Aclear&album=Wide",
       "HTTP/1.1 404 Not Found"},
      {"/albumart?uri=..%2Fetc%2Fpasswd&size=96", "HTTP/1.1 404 Not Found"},
      {"/albumart?uri=Nowhere%2F01.flac&size=96", "HTTP/1.1 404 Not Found"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.target);
    auto r = ask(c.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_line, c.status);
  }
  EXPECT_EQ(mpd_->status_field("state"), "stop"); // nothing ran as a command
}

// Last: it restarts kelp, takes the embedded picture away from MPD (the
// song's time stays) and replaces a cover file.
TEST_F(Thumbnails, ZCacheOutlivesARestartWhileCoversChange) {
  auto embedded = ask("/albumart?uri=Inlay%2F01.flac&size=96");
  ASSERT_TRUE(embedded);
  ASSERT_EQ(embedded->status_line, "HTTP/1.1 200 OK");
  auto cover = ask("/albumart?uri=Wide%2F01.flac&size=192");
  ASSERT_TRUE(cover);
  ASSERT_EQ(cover->status_line, "HTTP/1.1 200 OK");
  std::string cover_etag = cover->header("ETag").value_or("");
  delete kelp_;
  kelp_ = new KelpProcess();
  ASSERT_TRUE(set_embedded_picture(music_ + "/Inlay/01.flac", ""));
  ASSERT_TRUE(write_test_file(music_ + "/Wide/cover.jpg",
                              jpeg_picture(1200, 800, 30, 220, 30)));
  ASSERT_TRUE(start_kelp()) << kelp_->err();

  auto from_disk = ask("/albumart?uri=Inlay%2F01.flac&size=96");
  ASSERT_TRUE(from_disk);
  EXPECT_EQ(from_disk->status_line, "HTTP/1.1 200 OK");
  EXPECT_TRUE(from_disk->body == embedded->body);
  EXPECT_EQ(from_disk->header("ETag"), embedded->header("ETag"));
  auto not_kept = ask("/albumart?uri=Inlay%2F01.flac&size=384");
  ASSERT_TRUE(not_kept);
  EXPECT_EQ(not_kept->status_line, "HTTP/1.1 404 Not Found");

  // The browser's copy of the old cover is not confirmed: the new one
  // comes, under a new tag, the same by either form.
  std::vector<std::string> etags;
  for (const char *target :
       {"/albumart?uri=Wide%2F01.flac&size=192",
        "/albumart?artist=The%20Reds&album=Wide&size=192"}) {
    SCOPED_TRACE(target);
    auto changed = ask(target, "If-None-Match: " + cover_etag + "\r\n");
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->status_line, "HTTP/1.1 200 OK");
    etags.push_back(changed->header("ETag").value_or(cover_etag));
    Decoded d = decode(changed->body);
    EXPECT_EQ(d.width, 192);
    EXPECT_NEAR(d.r, 30, 8);
    EXPECT_NEAR(d.g, 220, 8);
  }
  EXPECT_NE(etags[0], cover_etag);
  EXPECT_EQ(etags[0], etags[1]);
}

// An MPD that greets and then says nothing more holds a picture request
// no longer than a request's deadline, and the page's files and its
// pushes go on meanwhile.
TEST(BrokenMpdPictures, AnsweredWithinTheDeadline) {
  FakeMpd fake(FakeMpdFault::kGreetingThenSilence);
  KelpProcess kelp;
  KelpOptions o;
  o.args = {"-h", "127.0.0.1", "-p", std::to_string(fake.port())};
  ASSERT_TRUE(kelp.start(o)) << kelp.err();
  std::optional<HttpResponse> cover;
  auto asked = Clock::now();
  long long answered_ms = 0;
  std::thread picture([&] {
    HttpClient http;
    if (http.connect(kelp.port()) &&
        http.send(get("/albumart?uri=a%2Fb.flac&size=192")))
      cover = http.read_response(20000);
    answered_ms = ms_since(asked);
  });
  WsClient page;
  ASSERT_TRUE(page.connect(kelp.port()));
  EXPECT_LE(slowest_answer(kelp.port(), page, 3000), kAtOnceMs);
  picture.join();
  ASSERT_TRUE(cover);
  EXPECT_EQ(cover->status_line, "HTTP/1.1 503 Service Unavailable");
  EXPECT_LE(answered_ms, kRequestDeadlineMs + kSlackMs);
  EXPECT_EQ(kelp.stop(), 0);
}

// The files of a cache directory (temporary ones included) and their bytes.
struct DirFiles {
  std::vector<std::string> names;
  long long bytes = 0;
};

DirFiles files_in(const std::string &dir) {
  DirFiles f;
  DIR *d = opendir(dir.c_str());
  while (struct dirent *e = d != nullptr ? readdir(d) : nullptr) {
    struct stat st;
    if (e->d_name[0] == '.' || stat((dir + "/" + e->d_name).c_str(), &st) != 0)
      continue;
    f.names.push_back(e->d_name);
    f.bytes += st.st_size;
  }
  if (d != nullptr) closedir(d);
  return f;
}

// Two kelps on one cache directory (as when two are set to it, or one
// stops while the next starts): each counts the other's new files (after
// every file of its own once it has seen the other's, else within a
// second), so that together they keep the directory within its bound. The
// directory starts full of old files; the kelps make new thumbnails in
// turn, the second one last, and each alone would keep the bound while the
// two together, each dropping old files for its own only, would not.
TEST(SharedCacheDirectory, TwoKelpsKeepTheBoundTogether) {
  MpdFixture mpd;
  std::string music = mpd.dir() + "/shared";
  for (const char *album : {"North", "South"}) {
    std::string dir = music + "/" + album;
    ASSERT_TRUE(write_song(dir + "/01.flac",
                           {"TITLE=One", "ALBUM=" + std::string(album)}));
    ASSERT_TRUE(write_test_file(dir + "/cover.jpg",
                                noise_picture(1000, 1000, album[0])));
  }
  mpd.use_music_dir(music);
  ASSERT_TRUE(mpd.start()) << mpd.log();

  const std::string cache = mpd.dir() + "/thumbs";
  ASSERT_EQ(mkdir(cache.c_str(), 0700), 0);
  const size_t old_file = 64 * 1024;
  const std::string filler(old_file, 'x');
  time_t now = time(nullptr);
  size_t old_files = THUMB_CACHE_DISK_BYTES / old_file;
  for (size_t i = 0; i < old_files; i++) {
    char name[64];
    snprintf(name, sizeof name, "/%016zx.thumb", 0xa0000 + i);
    ASSERT_TRUE(write_test_file(cache + name, filler));
    struct timespec times[2] = {{now - 7200 + (time_t)i, 0},
                                {now - 7200 + (time_t)i, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (cache + name).c_str(), times, 0), 0);
  }

  KelpProcess kelps[2];
  for (KelpProcess &kelp : kelps) {
    KelpOptions o;
    o.args = mpd_address_args(mpd);
    o.args.push_back("--cache-dir");
    o.args.push_back(cache);
    ASSERT_TRUE(kelp.start(o) && kelp.wait_for_output("MPD connected.\n", 5000))
        << kelp.err();
  }
  // The new files: those not planted, none of them half written.
  auto new_files = [&](long long *bytes) {
    int n = 0;
    *bytes = 0;
    DirFiles f = files_in(cache);
    for (const std::string &name : f.names) {
      if (name.size() != 22 || name.compare(0, 11, "00000000000") != 0 ||
          name[11] != 'a') {
        struct stat st;
        if (name.find(".new") != std::string::npos) return -1;
        if (stat((cache + "/" + name).c_str(), &st) == 0) *bytes += st.st_size;
        n++;
      }
    }
    return n;
  };
  long long made[2] = {0, 0};
  int expected = 0;
  for (int size : {96, 192, 384, 768}) {
    for (int k = 0; k < 2; k++) {
      SCOPED_TRACE("size " + std::to_string(size) + ", kelp " +
                   std::to_string(k));
      HttpClient client;
      ASSERT_TRUE(client.connect(kelps[k].port()));
      ASSERT_TRUE(client.send(get(std::string("/albumart?uri=") +
                                  (k == 0 ? "North" : "South") +
                                  "%2F01.flac&size=" + std::to_string(size))));
      auto answer = client.read_response(10000);
      ASSERT_TRUE(answer);
      ASSERT_EQ(answer->status_line, "HTTP/1.1 200 OK");
      made[k] += (long long)answer->body.size();
      // Kept once its answer is on its way: wait for the file.
      expected++;
      long long bytes = 0;
      for (int i = 0; i < 1000 && new_files(&bytes) != expected; i++)
        usleep(10000);
      ASSERT_EQ(new_files(&bytes), expected);
    }
  }
  // Each kelp made more than one old file's worth: the two would have
  // dropped the same old files and outgrown the bound by the smaller one.
  EXPECT_GT(std::min(made[0], made[1]), (long long)(2 * old_file));
  // A kelp drops old files right after it has put its new one in place:
  // the last one's drop may still be on its way.
  for (int i = 0;
       i < 1000 && files_in(cache).bytes > (long long)THUMB_CACHE_DISK_BYTES;
       i++)
    usleep(10000);
  EXPECT_LE(files_in(cache).bytes, (long long)THUMB_CACHE_DISK_BYTES);
  for (KelpProcess &kelp : kelps)
    EXPECT_EQ(kelp.stop(), 0);
}

} // namespace

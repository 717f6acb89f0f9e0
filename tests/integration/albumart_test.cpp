// Cover pictures through MPD at /albumart, through the real binary: the
// bytes and types of embedded pictures and cover files, entity tags, the
// refusals of uris outside the music directory, bad requests, awkward
// names, large pictures, the cache, and the answer while MPD is away.
#include <gtest/gtest.h>

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "kelp_process.h"
#include "mpd_fixture.h"
#include "suite_env.h"

namespace {

std::string picture_file(const std::string &name) {
  return read_test_file(std::string(KELP_SOURCE_DIR) + "/tools/library/" +
                        name);
}

// The uri as a page's encodeURIComponent writes it.
std::string encode_component(const std::string &text) {
  static const char keep[] = "-_.!~*'()";
  std::string out;
  for (unsigned char ch : text) {
    if (isalnum(ch) || strchr(keep, ch) != nullptr) {
      out += (char)ch;
    } else {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", ch);
      out += hex;
    }
  }
  return out;
}

std::string albumart_path(const std::string &song) {
  return "/albumart?uri=" + encode_component(song);
}

std::string get(const std::string &target, const std::string &headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
         "\r\n";
}

bool start_kelp_online(KelpProcess &kelp, const MpdFixture &mpd) {
  KelpOptions o;
  o.args = mpd_address_args(mpd);
  return kelp.start(o) && kelp.wait_for_output("MPD connected.\n", 5000);
}

// One MPD on the generated library and one kelp for the suite; every case
// runs on one kept-alive connection, which must survive each answer.
class Albumart : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    mpd_ = new MpdFixture();
    ASSERT_TRUE(mpd_->start()) << mpd_->log();
    kelp_ = new KelpProcess();
    ASSERT_TRUE(start_kelp_online(*kelp_, *mpd_)) << kelp_->err();
  }
  static void TearDownTestSuite() { end_suite(kelp_, mpd_); }

  void SetUp() override { ASSERT_TRUE(client_.connect(kelp_->port())); }

  std::optional<HttpResponse> ask(const std::string &target,
                                  const std::string &headers = "") {
    if (!client_.send(get(target, headers))) return std::nullopt;
    return client_.read_response(5000);
  }

  // Every target gets exactly the plain-text answer `raw`.
  void expect_answers(const std::vector<std::string> &targets,
                      const std::string &raw) {
    for (const std::string &target : targets) {
      SCOPED_TRACE(target.substr(0, 80));
      auto r = ask(target);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->raw, raw);
    }
  }

  static MpdFixture *mpd_;
  static KelpProcess *kelp_;
  HttpClient client_;
};
MpdFixture *Albumart::mpd_ = nullptr;
KelpProcess *Albumart::kelp_ = nullptr;

TEST_F(Albumart, EmbeddedPictureFirstElseCoverFile) {
  struct Case {
    const char *song;
    const char *picture;
    const char *type; // MPD's type for embedded ones, magic bytes otherwise
  } cases[] = {
      {"albums/Aurora/01 Dawn.flac", "aurora-embedded.jpg", "image/jpeg"},
      {"albums/Basalt/02 Sand.flac", "basalt-cover.jpg", "image/jpeg"},
      {"albums/Cirrus/01 Cloud.flac", "cirrus-embedded.png", "image/png"},
      // A song that is not in the database still has its directory's cover.
      {"albums/Basalt/03 Not Here.flac", "basalt-cover.jpg", "image/jpeg"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.song);
    auto r = ask(albumart_path(k.song));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
    std::string expected = picture_file(k.picture);
    ASSERT_FALSE(expected.empty());
    EXPECT_TRUE(r->body == expected) << r->body.size() << " bytes";
    EXPECT_FALSE(r->chunked);
    EXPECT_EQ(r->header("Content-Type").value_or(""), k.type);
    EXPECT_EQ(r->header("Content-Length").value_or(""),
              std::to_string(expected.size()));
    EXPECT_EQ(r->header("Cache-Control").value_or(""), "max-age=3600");
    EXPECT_EQ(r->header("X-Content-Type-Options").value_or(""), "nosniff");
    EXPECT_EQ(r->header("ETag").value_or("").front(), '"');
  }
}

TEST_F(Albumart, EntityTagsRevalidate) {
  std::string path = albumart_path("albums/Aurora/02 Noon.flac");
  auto first = ask(path);
  ASSERT_TRUE(first);
  std::string etag = first->header("ETag").value_or("");
  ASSERT_GT(etag.size(), 2u);
  // Every song of the album embeds the same picture: the same tag.
  auto sibling = ask(albumart_path("albums/Aurora/03 Dusk.flac"));
  ASSERT_TRUE(sibling);
  EXPECT_EQ(sibling->header("ETag").value_or(""), etag);
  auto other = ask(albumart_path("albums/Basalt/01 Stone.flac"));
  ASSERT_TRUE(other);
  EXPECT_NE(other->header("ETag").value_or(""), etag);

  for (std::string known : {etag, "\"x\", " + etag, std::string("*")}) {
    SCOPED_TRACE(known);
    auto r = ask(path, "If-None-Match: " + known + "\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->raw, "HTTP/1.1 304 Not Modified\r\nETag: " + etag +
                          "\r\nCache-Control: max-age=3600\r\n\r\n");
  }
  auto changed = ask(path, "If-None-Match: \"0000000000000000-be\"\r\n");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status, 200);
  EXPECT_TRUE(changed->body == first->body);

  ASSERT_TRUE(client_.send("HEAD " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = client_.read_response(5000, true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length").value_or(""),
            std::to_string(first->body.size()));
  EXPECT_EQ(head->body, "");
}

// Nothing, or nothing that kelp lets MPD look up: "404 Not Found". The
// album-directory forms would get Basalt's cover from MPD's albumart.
TEST_F(Albumart, NoPictureOrRefusedUriIsNotFound) {
  expect_answers(
      {
          "/albumart?uri=odd%2Fquote.flac",       // a song without one
          "/albumart?uri=nowhere%2Fnothing.flac", // no such directory
          "/albumart?uri=..%2Falbums%2FBasalt%2F01%20Stone.flac",
          "/albumart?uri=../albums/Basalt/01%20Stone.flac",
          "/albumart?uri=albums/Aurora/../Basalt/01%20Stone.flac",
          "/albumart?uri=albums%2FAurora%2F%2E%2E%2FBasalt%2F01%20Stone.flac",
          "/albumart?uri=albums%2FAurora%2F..",
          "/albumart?uri=%2Falbums%2FBasalt%2F01%20Stone.flac",
          "/albumart?uri=/albums/Basalt/01%20Stone.flac",
          "/albumart?uri=albums%2FBasalt%2F01%20Stone.flac%00",
          "/albumart?uri=albums%2FBasalt%2Fx.flac%0Aclear",
          "/albumart?uri=http%3A%2F%2F127.0.0.1%3A1%2Fstream",
      },
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n"
      "Content-Length: 14\r\n\r\n404 Not Found\n");
  // A name that only looks like a climb is an ordinary name.
  auto r = ask("/albumart?uri=albums%2FBasalt%2F..x.flac");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(Albumart, MissingOrMalformedUriIsBadRequest) {
  expect_answers(
      {
          "/albumart",
          "/albumart?",
          "/albumart?url=albums%2FBasalt%2F01%20Stone.flac",
          "/albumart?uri=",
          "/albumart?uri=&uri=x",
          "/albumart?uri=albums%2FBasalt%2F%zz.flac",
          "/albumart?uri=albums%2FBasalt%2F01.flac%2",
          "/albumart?uri=" + std::string(2100, 'a'),
      },
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\n"
      "Content-Length: 16\r\n\r\n400 Bad Request\n");
  // Other parameters around it are left alone.
  auto r = ask("/albumart?v=2&uri=albums%2FBasalt%2F01%20Stone.flac&x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// A music directory of the test's own: awkward names, large pictures, and
// a cover file that changes under the cache.
class AlbumartOwnLibrary : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // Songs to copy come from the generated library.
    MpdFixture generated;
    ASSERT_TRUE(generated.start()) << generated.log();
    std::string embedded =
        read_test_file(generated.music_dir() + "/albums/Aurora/01 Dawn.flac");
    std::string plain =
        read_test_file(generated.music_dir() + "/odd/quote.flac");
    ASSERT_FALSE(embedded.empty());
    ASSERT_FALSE(plain.empty());

    mpd_ = new MpdFixture();
    music_ = mpd_->dir() + "/own";
    write_test_file(music_ + "/" + kAwkwardDir + "/" + kAwkwardSong, embedded);
    write_test_file(music_ + "/" + kAwkwardDir + "/plain.flac", plain);
    write_test_file(music_ + "/" + kAwkwardDir + "/cover.jpg",
                    picture_file("basalt-cover.jpg"));
    // 2.5 MiB comes in three chunks; 3 MiB and a byte is above the cap.
    write_test_file(music_ + "/large/t.flac", plain);
    write_test_file(music_ + "/large/cover.jpg", jpeg_of_size(5 * 512 * 1024));
    write_test_file(music_ + "/huge/t.flac", plain);
    write_test_file(music_ + "/huge/cover.jpg",
                    jpeg_of_size(3 * 1024 * 1024 + 1));
    write_test_file(music_ + "/changing/t.flac", plain);
    write_test_file(music_ + "/changing/cover.jpg",
                    picture_file("basalt-cover.jpg"));
    mpd_->use_music_dir(music_);
    ASSERT_TRUE(mpd_->start()) << mpd_->log();
    kelp_ = new KelpProcess();
    ASSERT_TRUE(start_kelp_online(*kelp_, *mpd_)) << kelp_->err();
  }
  static void TearDownTestSuite() { end_suite(kelp_, mpd_); }

  // A JPEG's first bytes, then a pattern up to `size` bytes.
  static std::string jpeg_of_size(size_t size) {
    std::string data = picture_file("cirrus-cover.jpg");
    while (data.size() < size)
      data += (char)(data.size() * 7 % 251);
    return data;
  }

  static constexpr const char *kAwkwardDir = "Dir #1 100% (live) & more?";
  static constexpr const char *kAwkwardSong = "Say \"hi\" it's Ça — été+.flac";

  static MpdFixture *mpd_;
  static KelpProcess *kelp_;
  static std::string music_;
};
MpdFixture *AlbumartOwnLibrary::mpd_ = nullptr;
KelpProcess *AlbumartOwnLibrary::kelp_ = nullptr;
std::string AlbumartOwnLibrary::music_;

TEST_F(AlbumartOwnLibrary, AwkwardNamesReachMpdIntact) {
  std::string dir = kAwkwardDir;
  auto embedded =
      http_get(kelp_->port(), albumart_path(dir + "/" + kAwkwardSong));
  ASSERT_TRUE(embedded);
  EXPECT_EQ(embedded->status, 200);
  EXPECT_TRUE(embedded->body == picture_file("aurora-embedded.jpg"));
  EXPECT_EQ(embedded->header("Content-Type").value_or(""), "image/jpeg");

  auto cover = http_get(kelp_->port(), albumart_path(dir + "/plain.flac"));
  ASSERT_TRUE(cover);
  EXPECT_EQ(cover->status, 200);
  EXPECT_TRUE(cover->body == picture_file("basalt-cover.jpg"));
}

TEST_F(AlbumartOwnLibrary, LargePicturesUpToTheCap) {
  auto large =
      http_get(kelp_->port(), albumart_path("large/t.flac"), "", 10000);
  ASSERT_TRUE(large);
  EXPECT_EQ(large->status, 200);
  EXPECT_TRUE(large->body == jpeg_of_size(5 * 512 * 1024))
      << large->body.size();

  auto huge = http_get(kelp_->port(), albumart_path("huge/t.flac"), "", 10000);
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->status, 404);
  // The link goes on after the answers it read and dropped.
  auto after = http_get(
      kelp_->port(), albumart_path(std::string(kAwkwardDir) + "/plain.flac"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(kelp_->count_output("MPD connected.\n"), 1);
}

// The second page's request is answered from memory: the file changed on
// disk in between, and the answer did not.
TEST_F(AlbumartOwnLibrary, RepeatedRequestsComeFromTheCache) {
  std::string path = albumart_path("changing/t.flac");
  auto first = http_get(kelp_->port(), path);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  ASSERT_TRUE(write_test_file(music_ + "/changing/cover.jpg",
                              picture_file("cirrus-cover.jpg")));
  auto second = http_get(kelp_->port(), path);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->body == first->body);
  EXPECT_EQ(second->header("ETag"), first->header("ETag"));
}

TEST(AlbumartLinkDown, ServiceUnavailableWhileMpdIsAway) {
  MpdFixture mpd;
  ASSERT_TRUE(mpd.start()) << mpd.log();
  KelpProcess kelp;
  ASSERT_TRUE(start_kelp_online(kelp, mpd)) << kelp.err();
  std::string path = albumart_path("albums/Basalt/01 Stone.flac");
  auto up = http_get(kelp.port(), path);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 200);

  mpd.stop();
  ASSERT_TRUE(kelp.wait_for_output("MPD connection failed.\n", 5000))
      << kelp.err();
  for (const std::string &target :
       {path, albumart_path("albums/Aurora/01 Dawn.flac")}) {
    auto r = http_get(kelp.port(), target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->raw,
              "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\n"
              "Content-Length: 24\r\n\r\n503 Service Unavailable\n");
  }
  // Bad requests stay bad requests.
  auto bad = http_get(kelp.port(), "/albumart");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

// A picture worker whose connection MPD closed (a restart here; MPD also
// drops clients idle past its timeout) connects again for its next job:
// none is answered 503 while MPD is back.
TEST(AlbumartLinkDown, WorkersConnectAgainAfterMpdRestarts) {
  MpdFixture mpd;
  ASSERT_TRUE(mpd.start()) << mpd.log();
  KelpProcess kelp;
  ASSERT_TRUE(start_kelp_online(kelp, mpd)) << kelp.err();
  // Two at once, so that both workers hold a connection.
  std::optional<HttpResponse> first[2];
  std::thread other([&] {
    first[1] =
        http_get(kelp.port(), albumart_path("albums/Cirrus/01 Cloud.flac"));
  });
  first[0] = http_get(kelp.port(), albumart_path("albums/Aurora/01 Dawn.flac"));
  other.join();
  for (auto &r : first) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }

  mpd.stop();
  ASSERT_TRUE(mpd.restart()) << mpd.log();
  ASSERT_TRUE(kelp.wait_for_output("MPD connected.\n", 10000, 2)) << kelp.err();
  for (const char *song :
       {"albums/Aurora/02 Noon.flac", "albums/Basalt/01 Stone.flac",
        "albums/Cirrus/02 Rain.flac", "albums/Aurora/03 Dusk.flac"}) {
    SCOPED_TRACE(song);
    auto r = http_get(kelp.port(), albumart_path(song));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

} // namespace

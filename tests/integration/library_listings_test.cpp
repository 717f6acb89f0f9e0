// The library listings by tag, built directly on a connection of our own to
// a real MPD serving a small database of songs without audio files: the
// order a person expects (case, accents, "The ", sort tags), songs without
// AlbumArtist under their Artist, filters with hostile values, empty values,
// disc and track numbers, paging and the message limit.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include <mpd/client.h>

#include "library_listings.h"
#include "library_songs.h"
#include "listings_json.h"
#include "mpd_fixture.h"
#include "state.h"

namespace {

class LibraryListings : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    server_ = new MpdFixture;
    std::string db = server_->dir() + "/library.db";
    ASSERT_TRUE(mpd_fixture_write_database(db, library_songs()));
    MpdOptions o;
    o.database = db;
    ASSERT_TRUE(server_->start(o)) << server_->log();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    mpd.conn = mpd_connection_new("127.0.0.1", server_->port(), 10000);
    ASSERT_NE(mpd.conn, nullptr);
    ASSERT_EQ(mpd_connection_get_error(mpd.conn), MPD_ERROR_SUCCESS);
    mpd.link_state = LINK_ONLINE;
  }
  void TearDown() override {
    // Every listing leaves the link in step with MPD.
    EXPECT_EQ(mpd_connection_get_error(mpd.conn), MPD_ERROR_SUCCESS)
        << mpd_connection_get_error_message(mpd.conn);
    mpd_connection_free(mpd.conn);
    mpd.conn = nullptr;
    mpd.link_state = LINK_CONNECT;
  }

  static library_filter
  filter(std::initializer_list<std::pair<enum mpd_tag_type, const char *>> f) {
    library_filter lf{};
    for (const auto &[tag, value] : f) {
      lf.tag[lf.count] = tag;
      lf.value[lf.count] = value;
      ++lf.count;
    }
    return lf;
  }

  template <typename F> Json build(F &&b) {
    memset(mpd.out_buf, '#', OUT_BUF_SIZE);
    int len = b(mpd.out_buf);
    EXPECT_GT(len, 0) << mpd_connection_get_error_message(mpd.conn);
    EXPECT_LE(len, OUT_BUF_SIZE);
    if (len <= 0 || len > OUT_BUF_SIZE) return {};
    text_ = std::string(mpd.out_buf, (size_t)len);
    auto j = parse_json(text_);
    EXPECT_TRUE(j.has_value()) << text_.substr(0, 400);
    return j.value_or(Json{});
  }
  Json tags(enum mpd_tag_type tag, const library_filter &f = {},
            uint32_t offset = 0) {
    return build(
        [&](char *b) { return mpd_put_library_tags(b, tag, &f, offset); });
  }
  Json albums(enum album_sort sort, const library_filter &f = {}) {
    return build(
        [&](char *b) { return mpd_put_library_albums(b, &f, sort, 0); });
  }
  Json songs(const library_filter &f, uint32_t offset = 0) {
    return build([&](char *b) { return mpd_put_library_songs(b, &f, offset); });
  }
  static std::vector<std::string> column(const Json &m, const char *key) {
    std::vector<std::string> v;
    if (const Json *data = m.get("data"))
      for (const Json &e : data->items)
        v.push_back(e.str(key));
    return v;
  }

  static inline MpdFixture *server_ = nullptr;
  std::string text_;
};

TEST_F(LibraryListings, AlbumArtistsSortAsAPersonExpects) {
  Json t = tags(MPD_TAG_ALBUM_ARTIST);
  EXPECT_EQ(text_.rfind("{\"type\":\"tags\",\"tag\":\"AlbumArtist\","
                        "\"offset\":0,\"total\":9,\"data\":[{\"value\":",
                        0),
            0u)
      << text_;
  // "" (the bare song) first; adele before The Beatles (as "Beatles")
  // before Björk (accents and case ignored) before Clara, who has no
  // AlbumArtist; Dr. Who sorts by its sort tag, as "Who, Dr.".
  EXPECT_EQ(
      column(t, "value"),
      (std::vector<std::string>{"", "adele", kHostileArtist, "The Beatles",
                                "Björk", "Clara Ñ", "Émile", "Dr. Who", "zed"}))
      << text_;
}

TEST_F(LibraryListings, EachTagWithAFilter) {
  struct {
    enum mpd_tag_type tag;
    library_filter f;
    std::vector<std::string> values;
  } cases[] = {
      {MPD_TAG_GENRE, {}, {"", "Électronique", "Pop", "Rock"}},
      {MPD_TAG_GENRE,
       filter({{MPD_TAG_ALBUM_ARTIST, "Björk"}}),
       {"Électronique", "Pop"}},
      {MPD_TAG_ARTIST,
       filter({{MPD_TAG_GENRE, "Rock"}}),
       {"The Beatles", "zed"}},
      {MPD_TAG_COMPOSER, {}, {"", "Frédéric"}},
      {MPD_TAG_DATE, filter({{MPD_TAG_GENRE, "Pop"}}), {"1993", "2015"}},
      // Clara has no AlbumArtist: MPD finds her songs under her Artist.
      {MPD_TAG_ALBUM, filter({{MPD_TAG_ALBUM_ARTIST, "Clara Ñ"}}), {"Solo"}},
      // An empty value finds the songs without the tag.
      {MPD_TAG_ALBUM, filter({{MPD_TAG_ARTIST, ""}}), {""}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(mpd_tag_name(c.tag));
    Json t = tags(c.tag, c.f);
    EXPECT_EQ(column(t, "value"), c.values) << text_;
    EXPECT_EQ(t.num("total"), (long)c.values.size());
  }
}

TEST_F(LibraryListings, HostileValuesMatchExactlyAndNothingElse) {
  struct {
    library_filter f;
    std::vector<std::string> titles;
  } cases[] = {
      {filter({{MPD_TAG_ALBUM, kHostileAlbum}}), {"Hostile"}},
      {filter({{MPD_TAG_ALBUM_ARTIST, kHostileArtist}}),
       {"Hostile", "Near Miss"}},
      {filter({{MPD_TAG_ALBUM_ARTIST, kHostileArtist},
               {MPD_TAG_ALBUM, kHostileAlbum}}),
       {"Hostile"}},
      {filter({{MPD_TAG_ALBUM, "\") OR (Album != \""}}), {}},
      {filter({{MPD_TAG_ALBUM, "x\" any \"y"}}), {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.f.value[0]);
    Json s = songs(c.f);
    EXPECT_EQ(column(s, "title"), c.titles) << text_;
  }
}

TEST_F(LibraryListings, AlbumsInTheirThreeSorts) {
  std::vector<std::string> by_artist = {
      "",           "25",     kHostileAlbum, std::string(kHostileAlbum) + " 2",
      "Abbey Road", "debut",  "Vespertine",  "Solo",
      "Box Set",    "Tardis", "Zeta"};
  Json a = albums(ALBUM_SORT_ARTIST);
  EXPECT_EQ(column(a, "album"), by_artist) << text_;
  EXPECT_EQ(a.num("total"), (long)by_artist.size());
  // Each album with its album artist (or artist) and its date.
  const Json &vespertine = a.get("data")->items[6];
  EXPECT_EQ(vespertine.keys(),
            (std::vector<std::string>{"album", "artist", "date"}));
  EXPECT_EQ(vespertine.str("artist"), "Björk");
  EXPECT_EQ(vespertine.str("date"), "2001");
  EXPECT_EQ(a.get("data")->items[7].str("artist"), "Clara Ñ");

  // By title: by the album's own name (an AlbumSort tag is not asked for:
  // MPD would send every album's name again in its place, and a name near
  // libmpdclient's line limit would then break the whole listing).
  EXPECT_EQ(column(albums(ALBUM_SORT_TITLE), "album"),
            (std::vector<std::string>{"", "25", "Abbey Road", "Box Set",
                                      "debut", kHostileAlbum,
                                      std::string(kHostileAlbum) + " 2", "Solo",
                                      "Tardis", "Vespertine", "Zeta"}))
      << text_;
  EXPECT_EQ(column(albums(ALBUM_SORT_DATE, filter({{MPD_TAG_GENRE, "Pop"}})),
                   "album"),
            (std::vector<std::string>{"debut", "25"}));
}

TEST_F(LibraryListings, SongsByDiscThenTrack) {
  Json s = songs(filter({{MPD_TAG_ALBUM, "Box Set"}}));
  EXPECT_EQ(
      column(s, "title"),
      (std::vector<std::string>{"No Number", "One Two", "One Ten", "Two One"}));
  const Json &one_two = s.get("data")->items[1];
  EXPECT_EQ(one_two.keys(),
            (std::vector<std::string>{"type", "uri", "title", "artist", "album",
                                      "duration", "disc", "track"}));
  EXPECT_EQ(one_two.str("uri"), "lib/box/d1t2.flac");
  EXPECT_EQ(one_two.str("artist"), "Émile");
  EXPECT_EQ(one_two.str("album"), "Box Set");
  EXPECT_EQ(one_two.num("duration"), 61);
  EXPECT_EQ(one_two.num("disc"), 1);
  EXPECT_EQ(one_two.num("track"), 2);
  EXPECT_EQ(s.get("data")->items[0].num("disc"), 0);
  EXPECT_EQ(s.get("data")->items[3].num("track"), 1);
  EXPECT_EQ(s.num("total"), 4);

  // What the queue gets from the same filter, in the same order.
  std::vector<std::string> uris;
  library_filter f = filter({{MPD_TAG_ALBUM, "Box Set"}});
  ASSERT_TRUE(mpd_library_song_uris(&f, &uris));
  EXPECT_EQ(uris, (std::vector<std::string>{
                      "lib/box/none.flac", "lib/box/d1t2.flac",
                      "lib/box/d1t10.flac", "lib/box/d2t1.flac"}));
}

TEST_F(LibraryListings, PagesFromAnOffset) {
  Json t = tags(MPD_TAG_ALBUM_ARTIST, {}, 7);
  EXPECT_EQ(t.num("offset"), 7);
  EXPECT_EQ(t.num("total"), 9);
  EXPECT_EQ(column(t, "value"), (std::vector<std::string>{"Dr. Who", "zed"}));
  Json past = tags(MPD_TAG_ALBUM_ARTIST, {}, 50);
  EXPECT_EQ(text_, "{\"type\":\"tags\",\"tag\":\"AlbumArtist\",\"offset\":50,"
                   "\"total\":9,\"data\":[]}");
}

} // namespace

// Tag accessors on songs built from protocol pairs, as libmpdclient builds
// them from MPD's answers.
#include <gtest/gtest.h>
#include <mpd/client.h>

#include <string>
#include <utility>
#include <vector>

#include "mpd_messages.h"

namespace {

// Owns the song and frees it when the test's scope ends. It must not be copied, as both copies
// would free the same song.
struct SongPtr {
  struct mpd_song *song;
  ~SongPtr() { mpd_song_free(song); }
};

SongPtr
make_song(const std::string &uri,
          const std::vector<std::pair<std::string, std::string>> &tags) {
  // libmpdclient starts a song only from a pair named "file"; its value becomes the URI, and the
  // tags follow as further pairs.
  struct mpd_pair file = {"file", uri.c_str()};
  struct mpd_song *song = mpd_song_begin(&file);
  for (const auto &t : tags) {
    struct mpd_pair pair = {t.first.c_str(), t.second.c_str()};
    mpd_song_feed(song, &pair);
  }
  // The braces build the result in place, so no temporary's destructor frees the song on the way
  // out.
  return {song};
}

TEST(MpdTags, TitleFallsBackToLastUriComponent) {
  struct Case {
    const char *uri;
    const char *title;
  } cases[] = {
      {"dir/sub/track.flac", "track.flac"},
      {"track.flac", "track.flac"},
      {"http://radio.example/stream/", "stream"},
      {"http://radio.example/live//", "live"},
      {"odd/Caf\xc3\xa9 \xc3\x9cn\xc3\xaf"
       "code.flac",
       "Caf\xc3\xa9 \xc3\x9cn\xc3\xaf"
       "code.flac"},
      {"/", "/"},
  };
  for (const Case &c : cases) {
    // With no tags fed, the title can only come from the URI. Trailing slashes are skipped, so
    // "live//" gives "live", while "/" has no component and stays whole.
    SongPtr s = make_song(c.uri, {});
    EXPECT_STREQ(mpd_get_title(s.song), c.title) << c.uri;
    // The URI itself is never altered by the fallback.
    EXPECT_STREQ(mpd_song_get_uri(s.song), c.uri);
  }
}

TEST(MpdTags, TagsAndDashFallbacks) {
  SongPtr tagged = make_song("a/b.flac", {{"Title", "Dawn"},
                                          {"Artist", "Ada Lane"},
                                          {"Album", "Aurora"},
                                          {"Date", "2001"}});
  EXPECT_STREQ(mpd_get_title(tagged.song), "Dawn");
  EXPECT_STREQ(mpd_get_artist(tagged.song), "Ada Lane");
  EXPECT_STREQ(mpd_get_album(tagged.song), "Aurora");
  // The year is read from the Date tag.
  EXPECT_STREQ(mpd_get_year(tagged.song), "2001");

  // Without tags only the title has the URI to fall back on; the others give "-", not null.
  SongPtr bare = make_song("a/b.flac", {});
  EXPECT_STREQ(mpd_get_title(bare.song), "b.flac");
  EXPECT_STREQ(mpd_get_artist(bare.song), "-");
  EXPECT_STREQ(mpd_get_album(bare.song), "-");
  EXPECT_STREQ(mpd_get_year(bare.song), "-");
}

} // namespace

// The queue, browse and search builders called directly on a connection of
// our own to a real MPD: album runs, page bounds and wrap elements, exact
// spacing, escaping, MPD's errors, and listings too large for the buffer.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <mpd/client.h>

#include "listings_json.h"
#include "mpd_fixture.h"
#include "mpd_listings.h"
#include "state.h"

namespace {

// One album group of a listing: its album text and its songs.
struct Group {
  std::string album;
  std::vector<Json> songs;
};

// The groups of a parsed listing, in order; other elements are skipped.
std::vector<Group> groups_of(const Json &message) {
  std::vector<Group> groups;
  const Json *data = message.get("data");
  if (data == nullptr) return groups;
  for (const Json &e : data->items)
    if (e.str("type") == "album")
      groups.push_back({e.str("album"), e.get("data")->items});
  return groups;
}

std::vector<Json> songs_of(const Json &message) {
  std::vector<Json> songs;
  for (auto &g : groups_of(message))
    songs.insert(songs.end(), g.songs.begin(), g.songs.end());
  return songs;
}

// The elements of "data" that are not album groups, as "type" texts.
std::vector<std::string> other_elements(const Json &message) {
  std::vector<std::string> kinds;
  for (const Json &e : message.get("data")->items)
    if (e.str("type") != "album") kinds.push_back(e.str("type"));
  return kinds;
}

// Queue ids in position order, read from MPD itself.
std::vector<std::string> queue_ids(const MpdFixture &mpd_server) {
  std::vector<std::string> ids;
  std::string list = mpd_server.command({"playlistinfo"});
  size_t at = 0;
  while ((at = list.find("\nId: ", at)) != std::string::npos) {
    at += 5;
    ids.push_back(list.substr(at, list.find('\n', at) - at));
  }
  return ids;
}

class ListingTest : public ::testing::Test {
protected:
  static void start_server(const MpdOptions &options) {
    server_ = new MpdFixture();
    ASSERT_TRUE(server_->start(options)) << server_->log();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Each test gets a fresh link, as if the push cycle had just connected.
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    mpd.conn = mpd_connection_new("127.0.0.1", server_->port(), 10000);
    ASSERT_NE(mpd.conn, nullptr);
    ASSERT_EQ(mpd_connection_get_error(mpd.conn), MPD_ERROR_SUCCESS)
        << mpd_connection_get_error_message(mpd.conn);
    mpd.link_state = LINK_ONLINE;
  }
  void TearDown() override {
    if (mpd.conn != nullptr) mpd_connection_free(mpd.conn);
    mpd.conn = nullptr;
    mpd.link_state = LINK_CONNECT;
  }

  // Builds with `build` into out_buf, checks the length stays inside the
  // buffer and the text parses, and returns the text.
  template <typename F> std::string listing(F &&build) {
    memset(mpd.out_buf, '#', OUT_BUF_SIZE);
    int len = build(mpd.out_buf);
    EXPECT_GE(len, 0);
    EXPECT_LE(len, OUT_BUF_SIZE);
    if (len < 0 || len > OUT_BUF_SIZE) return "";
    return std::string(mpd.out_buf, (size_t)len);
  }
  Json parsed(const std::string &text) {
    auto j = parse_json(text);
    EXPECT_TRUE(j.has_value())
        << "not JSON: " << text.substr(0, 300) << " ... "
        << text.substr(text.size() > 300 ? text.size() - 300 : 0);
    return j.value_or(Json{});
  }
  std::string queue(uint32_t offset) {
    return listing([&](char *b) { return mpd_put_queue(b, offset); });
  }
  std::string browse(const char *path, uint32_t offset) {
    return listing([&](char *b) { return mpd_put_browse(b, path, offset); });
  }
  std::string search(const char *text) {
    return listing([&](char *b) { return mpd_search(b, text); });
  }
  std::string search_tag(int code, const char *text) {
    return listing([&](char *b) { return mpd_search_any(b, code, text); });
  }
  // The link is still in step with MPD: a status request succeeds.
  void expect_link_usable() {
    EXPECT_EQ(mpd_connection_get_error(mpd.conn), MPD_ERROR_SUCCESS)
        << mpd_connection_get_error_message(mpd.conn);
    struct mpd_status *status = mpd_run_status(mpd.conn);
    EXPECT_NE(status, nullptr) << mpd_connection_get_error_message(mpd.conn);
    if (status != nullptr) mpd_status_free(status);
  }

  static MpdFixture *server_;
};
MpdFixture *ListingTest::server_ = nullptr;

class Listings : public ListingTest {
protected:
  static void SetUpTestSuite() { start_server({}); }
};

TEST_F(Listings, QueueMessageHasItsExactForm) {
  ASSERT_TRUE(
      server_->set_queue({"albums/Aurora/01 Dawn.flac",
                          "albums/Aurora/02 Noon.flac", "odd/no album.flac"}));
  auto id = queue_ids(*server_);
  ASSERT_EQ(id.size(), 3u);
  EXPECT_EQ(queue(0),
            "{\"type\":\"queue\",\"data\":[ "
            "{\"type\":\"album\",\"album\":\"Aurora\",\"data\":[ "
            "{\"id\":" +
                id[0] +
                ",\"pos\":0,\"duration\":3,\"title\":\"Dawn\","
                "\"artist\":\"Ada Lane\"},"
                "{\"id\":" +
                id[1] +
                ",\"pos\":1,\"duration\":3,\"title\":\"Noon\","
                "\"artist\":\"Ada Lane\"}]},"
                "{\"type\":\"album\",\"album\":\"-\",\"data\":[ "
                "{\"id\":" +
                id[2] +
                ",\"pos\":2,\"duration\":1,"
                "\"title\":\"Loose Track\",\"artist\":\"Ada Lane\"}]}]}");
  ASSERT_TRUE(server_->set_queue({}));
  EXPECT_EQ(queue(0), "{\"type\":\"queue\",\"data\":[ ]}");
}

TEST_F(Listings, QueueGroupsFollowRunsNotAlbums) {
  ASSERT_TRUE(server_->set_queue(
      {"albums/Aurora/01 Dawn.flac", "albums/Basalt/01 Stone.flac",
       "albums/Basalt/02 Sand.flac", "albums/Aurora/02 Noon.flac",
       "odd/long album 1.flac", "odd/long album 2.flac", "odd/no title.flac",
       "odd/quote.flac"}));
  Json q = parsed(queue(0));
  auto groups = groups_of(q);
  ASSERT_EQ(groups.size(), 5u);
  std::vector<std::pair<std::string, size_t>> expected = {
      {"Aurora", 1},
      {"Basalt", 2},
      {"Aurora", 1},
      {mpd_fixture_long_album(), 2},
      {"Oddities", 2}};
  for (size_t i = 0; i < groups.size(); ++i) {
    EXPECT_EQ(groups[i].album, expected[i].first) << i;
    EXPECT_EQ(groups[i].songs.size(), expected[i].second) << i;
  }
  // The keys stand in their order; a missing title falls back to the file.
  EXPECT_EQ(
      groups[0].songs[0].keys(),
      (std::vector<std::string>{"id", "pos", "duration", "title", "artist"}));
  EXPECT_EQ(groups[4].songs[0].str("title"), "no title.flac");
  EXPECT_EQ(groups[4].songs[1].str("title"), "Say \"hi\" \\ now then");
}

TEST_F(Listings, QueuePagesUseAbsolutePositionsAndOpenAGroup) {
  ASSERT_TRUE(server_->set_queue({"many"}));
  server_->command({"delete 700:1200"});
  struct {
    uint32_t offset;
    long first, count;
  } pages[] = {{0, 0, 500}, {500, 500, 200}, {699, 699, 1}, {700, 0, 0}};
  for (const auto &p : pages) {
    SCOPED_TRACE(p.offset);
    std::string text = queue(p.offset);
    Json q = parsed(text);
    auto groups = groups_of(q);
    auto songs = songs_of(q);
    ASSERT_EQ((long)songs.size(), p.count) << text.substr(0, 200);
    if (p.count == 0) continue;
    // Every page opens its own group, although the album goes on.
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].album, "Many");
    for (long i = 0; i < p.count; ++i)
      ASSERT_EQ(songs[i].num("pos"), p.first + i);
    // Nothing was cut and more follow a full page: the message is as the
    // page has always known it.
    EXPECT_EQ(q.get("next"), nullptr);
    EXPECT_EQ(text.substr(text.size() - 4), "]}]}");
  }
}

// A full page that ends the queue says that no page follows, so that the
// page offers no "Next" to an empty page.
TEST_F(Listings, QueueOfExactlyAFullPageSaysNoPageFollows) {
  ASSERT_TRUE(server_->set_queue({"exact500", "albums/Aurora"}));
  server_->command({"delete 500:503"});
  std::string text = queue(0);
  Json q = parsed(text);
  EXPECT_EQ(songs_of(q).size(), 500u);
  EXPECT_EQ(text.substr(text.size() - 14), "]}],\"next\":-1}");
  EXPECT_EQ(q.num("next"), -1);
  expect_link_usable();
}

TEST_F(Listings, StreamInTheQueueHasNoDuration) {
  ASSERT_TRUE(server_->set_queue({"http://127.0.0.1:9/stream/"}));
  std::string text = queue(0);
  EXPECT_NE(text.find("\"duration\":0,\"title\":\"stream\",\"artist\":\"-\"}"),
            std::string::npos)
      << text;
  parsed(text);
}

TEST_F(Listings, BrowseMessageHasItsExactForm) {
  EXPECT_EQ(browse("only_dirs", 0),
            "{\"type\":\"browse\",\"data\":[ "
            "{\"type\":\"directory\",\"dir\":\"only_dirs/d1\"},"
            "{\"type\":\"directory\",\"dir\":\"only_dirs/d2\"},"
            "{\"type\":\"directory\",\"dir\":\"only_dirs/d3\"}]}");
  EXPECT_EQ(browse("only_dirs/d1", 0),
            "{\"type\":\"browse\",\"data\":[ "
            "{\"type\":\"album\",\"album\":\"Only Dirs\",\"data\":[ "
            "{\"type\":\"song\",\"uri\":\"only_dirs/d1/t.flac\",\"duration\":1,"
            "\"title\":\"Only d1\",\"artist\":\"Bo Ruiz\"}]}]}");
  // Past the end: an empty array.
  EXPECT_EQ(browse("only_dirs", 3), "{\"type\":\"browse\",\"data\":[]}");
  EXPECT_EQ(browse("many", 5000), "{\"type\":\"browse\",\"data\":[]}");
}

TEST_F(Listings, BrowseRootShowsDirectoriesAndPlaylists) {
  Json root = parsed(browse("/", 0));
  auto kinds = other_elements(root);
  std::vector<std::string> dirs, lists;
  for (const Json &e : root.get("data")->items) {
    if (e.str("type") == "directory") dirs.push_back(e.str("dir"));
    if (e.str("type") == "playlist") lists.push_back(e.str("plist"));
  }
  EXPECT_NE(std::find(dirs.begin(), dirs.end(), "many"), dirs.end());
  EXPECT_NE(std::find(dirs.begin(), dirs.end(), "a+b c"), dirs.end());
  std::sort(lists.begin(), lists.end());
  EXPECT_EQ(lists, (std::vector<std::string>{"Favourites", "Mixed"}));
}

TEST_F(Listings, BrowsePagesOf500WithWrap) {
  struct {
    const char *path;
    uint32_t offset;
    int first, count;
    long wrap; // -1: none
  } pages[] = {
      {"many", 0, 1, 500, 500},      {"many", 500, 501, 500, 1000},
      {"many", 1000, 1001, 200, -1}, {"many", 1199, 1200, 1, -1},
      {"exact500", 0, 1, 500, -1},
  };
  for (const auto &p : pages) {
    SCOPED_TRACE(std::string(p.path) + " at " + std::to_string(p.offset));
    std::string text = browse(p.path, p.offset);
    Json b = parsed(text);
    auto songs = songs_of(b);
    ASSERT_EQ((int)songs.size(), p.count);
    char first[32];
    int width = strcmp(p.path, "many") == 0 ? 4 : 3;
    snprintf(first, sizeof first, "%s/%0*d.flac", p.path, width, p.first);
    EXPECT_EQ(songs[0].str("uri"), first);
    EXPECT_EQ(songs[0].keys(),
              (std::vector<std::string>{"type", "uri", "duration", "title",
                                        "artist"}));
    const auto &items = b.get("data")->items;
    if (p.wrap < 0) {
      EXPECT_EQ(other_elements(b).size(), 0u);
    } else {
      // The group of the last songs is closed before the wrap element.
      ASSERT_EQ(items.back().str("type"), "wrap");
      EXPECT_EQ(items.back().num("count"), p.wrap);
      std::string tail =
          "}]},{\"type\":\"wrap\",\"count\":" + std::to_string(p.wrap) + "}]}";
      EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    }
  }
}

// The refusal stays on the connection for the dispatcher to report; the
// link itself is still good once the error is cleared.
TEST_F(Listings, BrowseOfAnUnknownPathLeavesMpdsErrorPending) {
  testing::internal::CaptureStderr();
  std::string text = browse("no/such/dir", 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(text, "");
  EXPECT_EQ(mpd.link_state, LINK_ONLINE);
  EXPECT_NE(err.find("MPD mpd_send_list_meta: "), std::string::npos) << err;
  ASSERT_EQ(mpd_connection_get_error(mpd.conn), MPD_ERROR_SERVER);
  EXPECT_NE(std::string(mpd_connection_get_error_message(mpd.conn))
                .find("No such directory"),
            std::string::npos)
      << mpd_connection_get_error_message(mpd.conn);
  ASSERT_TRUE(mpd_connection_clear_error(mpd.conn));
  expect_link_usable();
}

TEST_F(Listings, TextsFromMpdAreEscaped) {
  std::string text = browse("odd", 0);
  Json b = parsed(text);
  EXPECT_NE(text.find("\"title\":\"Say \\\"hi\\\" \\\\ now then\""),
            std::string::npos);
  bool unicode = false;
  for (const Json &s : songs_of(b))
    unicode |= s.str("uri") == "odd/Café Ünïcode.flac" &&
               s.str("artist") == "Björk Ångström";
  EXPECT_TRUE(unicode);
}

TEST_F(Listings, SearchShowsAtMost301SongsThenWrap) {
  struct {
    const char *text;
    size_t songs;
    bool wrap;
  } cases[] = {
      {"Tercet", 300, false},
      {"Zenith", 301, true},
      {"Manifold", 301, true},
      {"Cirrus", 2, false},
      {"nothing matches this", 0, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = search(c.text);
    Json s = parsed(text);
    EXPECT_EQ(s.str("type"), "search");
    EXPECT_EQ(songs_of(s).size(), c.songs);
    auto others = other_elements(s);
    EXPECT_EQ(others, c.wrap ? std::vector<std::string>{"wrap"}
                             : std::vector<std::string>{});
    std::string tail = "\"}]},{\"type\":\"wrap\"}]}";
    if (c.wrap) {
      EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    }
    expect_link_usable();
  }
  EXPECT_EQ(search("nothing matches this"),
            "{\"type\":\"search\",\"data\":[ ]}");
}

TEST_F(Listings, SearchByTagCode) {
  struct {
    int code;
    const char *text;
    size_t songs;
  } cases[] = {
      {1, "Cleo Marsh", 2}, {2, "Basalt", 2},  {3, "Various Skies", 2},
      {4, "Dawn", 1},       {7, "Ambient", 2}, {9, "Dora Quill", 2},
      {10, "Eli Brook", 2}, {1, "Dawn", 0},    {8, "Dawn", 1},
      {8, "Ambient", 0},    {5, "Noon", 1},    {6, "Noon", 1},
      {0, "Noon", 1},       {-3, "Noon", 1},   {11, "Noon", 1},
      {4, "dAWN", 1}, // MPD's search ignores case and matches a part
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.text);
    Json s = parsed(search_tag(c.code, c.text));
    EXPECT_EQ(songs_of(s).size(), c.songs);
  }
}

// A listing larger than the buffer is closed early and stays JSON; MPD's
// answer is still read to its end.
class BigListings : public ListingTest {
protected:
  static void SetUpTestSuite() {
    MpdOptions o;
    o.big = true;
    start_server(o);
  }
  // Songs shown are the first ones, in order, with nothing skipped.
  void expect_prefix(const std::vector<Json> &songs, const char *key) {
    ASSERT_GT(songs.size(), 100u);
    ASSERT_LT(songs.size(), 500u);
    for (size_t i = 0; i < songs.size(); ++i) {
      char title[32];
      snprintf(title, sizeof title, "Big %03zu ", i + 1);
      ASSERT_EQ(songs[i].str(key).rfind(title, 0), 0u) << i;
    }
  }
};

TEST_F(BigListings, QueueIsClosedEarly) {
  ASSERT_TRUE(server_->set_queue({"big"}));
  std::string text = queue(0);
  Json q = parsed(text);
  expect_prefix(songs_of(q), "title");
  // The next page starts at the first song that did not fit.
  EXPECT_EQ(q.num("next"), (long)songs_of(q).size());
  expect_link_usable();
  Json rest = parsed(queue((uint32_t)q.num("next")));
  EXPECT_EQ(songs_of(rest).front().num("pos"), q.num("next"));
}

TEST_F(BigListings, BrowseIsClosedEarly) {
  std::string text = browse("big", 0);
  Json b = parsed(text);
  expect_prefix(songs_of(b), "title");
  // More entries follow the page: its next page starts at the first entry
  // that did not fit.
  ASSERT_EQ(b.get("data")->items.back().str("type"), "wrap");
  EXPECT_EQ(b.get("data")->items.back().num("count"), (long)songs_of(b).size());
  expect_link_usable();
  EXPECT_EQ(mpd.link_state, LINK_ONLINE);
}

TEST_F(BigListings, SearchIsClosedEarlyWithWrap) {
  std::string text = search("Bigband");
  Json s = parsed(text);
  expect_prefix(songs_of(s), "title");
  EXPECT_EQ(other_elements(s), std::vector<std::string>{"wrap"});
  expect_link_usable();
}

} // namespace

// The listings on a library of real size, through kelp's WebSocket: MPD
// with the 100,000-song database of make_mpd_db and its default buffers
// (the queue's limit raised for a 50,000-song queue). A search with 20,000
// hits answers and keeps the link; every entry of a 5,000-song directory
// and of a shuffled 50,000-song queue is reached by following the pages'
// "Next", although the message limit cuts most of those pages.
//
// Cost: the database is written once (about 0.4 s) and MPD loads it in
// about a second; the whole file runs in a few seconds.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kelp_process.h"
#include "listings_json.h"
#include "mpd_fixture.h"
#include "state.h"
#include "suite_env.h"
#include "ws_client.h"

namespace {

class LargeLibrary : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    const std::string &db = mpd_fixture_large_database();
    ASSERT_FALSE(db.empty()) << "make_mpd_db failed";
    server_ = new MpdFixture;
    MpdOptions o;
    o.database = db;
    o.max_playlist_length = 200000;
    ASSERT_TRUE(server_->start(o)) << server_->log();
    kelp_ = new KelpProcess;
    ASSERT_TRUE(start_linked(*kelp_, *server_)) << kelp_->err();
  }
  static void TearDownTestSuite() { end_suite(kelp_, server_); }

  void SetUp() override { ASSERT_TRUE(ws_.connect(kelp_->port())); }

  // Sends `command` and returns the reply whose type is `type`, skipping
  // the pushes; checks that it fits the message limit and parses.
  Json ask(const std::string &command, const std::string &type) {
    EXPECT_TRUE(ws_.send(command));
    std::string head = "{\"type\":\"" + type + "\"";
    for (int i = 0; i < 100; ++i) {
      auto m = ws_.receive(10000);
      if (!m) break;
      if (m->rfind("{\"type\":\"error\"", 0) == 0) {
        ADD_FAILURE() << command << ": " << *m;
        return {};
      }
      if (m->rfind(head, 0) != 0) continue;
      EXPECT_LE(m->size(), (size_t)OUT_BUF_SIZE);
      auto j = parse_json(*m);
      EXPECT_TRUE(j.has_value()) << command << ": not JSON";
      return j.value_or(Json{});
    }
    ADD_FAILURE() << "no " << type << " reply to " << command;
    return {};
  }

  // The songs of a listing's album groups, and its other elements.
  static std::vector<const Json *> songs(const Json &m,
                                         std::vector<const Json *> *others) {
    std::vector<const Json *> list;
    const Json *data = m.get("data");
    if (data == nullptr) return list;
    for (const Json &e : data->items) {
      if (e.str("type") != "album") {
        if (others != nullptr) others->push_back(&e);
        continue;
      }
      for (const Json &s : e.get("data")->items)
        list.push_back(&s);
    }
    return list;
  }

  static inline MpdFixture *server_ = nullptr;
  static inline KelpProcess *kelp_ = nullptr;
  WsClient ws_;
};

TEST_F(LargeLibrary, DatabaseHasItsShape) {
  std::string stats = server_->command({"stats"});
  EXPECT_NE(stats.find("songs: 100000\n"), std::string::npos) << stats;
  EXPECT_NE(stats.find("albums: 10000\n"), std::string::npos) << stats;
  // MPD counts a song without AlbumArtist under its Artist.
  std::string artists = server_->command({"list albumartist"});
  size_t n = 0;
  for (size_t at = 0;
       (at = artists.find("AlbumArtist: ", at)) != std::string::npos; ++at)
    ++n;
  EXPECT_EQ(n, 5000u);
  std::string flat = server_->command({"count base \"flat\""});
  EXPECT_NE(flat.find("songs: 5000\n"), std::string::npos) << flat;
}

// Without a window MPD would produce all 20,000 hits and drop the link when
// its output buffer overflows.
TEST_F(LargeLibrary, SearchWithTwentyThousandHitsKeepsTheLink) {
  std::string count =
      server_->command({"count \"(Title contains \\\"Blue\\\")\""});
  ASSERT_NE(count.find("songs: 20000\n"), std::string::npos) << count;
  for (const char *command :
       {"MPD_API_SEARCH,blue", "MPD_API_SEARCH2,4,blue"}) {
    SCOPED_TRACE(command);
    std::vector<const Json *> others;
    Json s = ask(command, "search");
    auto found = songs(s, &others);
    EXPECT_GT(found.size(), 200u);
    EXPECT_LE(found.size(), 301u);
    ASSERT_EQ(others.size(), 1u);
    EXPECT_EQ(others[0]->str("type"), "wrap");
  }
  // The link stayed: a listing right after is answered, and kelp never
  // lost MPD.
  Json q = ask("MPD_API_GET_QUEUE,0", "queue");
  EXPECT_NE(q.get("data"), nullptr);
  EXPECT_EQ(kelp_->count_output("MPD connected."), 1) << kelp_->err();
}

TEST_F(LargeLibrary, EveryEntryOfALargeDirectoryIsReachedByNext) {
  std::set<std::string> seen;
  std::string last;
  uint32_t offset = 0;
  int pages = 0, cut = 0;
  for (;;) {
    ASSERT_LT(++pages, 100);
    std::vector<const Json *> others;
    Json b =
        ask("MPD_API_GET_BROWSE," + std::to_string(offset) + ",flat", "browse");
    auto found = songs(b, &others);
    ASSERT_FALSE(found.empty()) << "empty page at " << offset;
    for (const Json *s : found) {
      std::string uri = s->str("uri");
      EXPECT_LT(last, uri) << "order at " << offset;
      EXPECT_TRUE(seen.insert(uri).second) << uri;
      last = uri;
    }
    if (others.empty()) break;
    ASSERT_EQ(others.size(), 1u);
    ASSERT_EQ(others[0]->str("type"), "wrap");
    long next = others[0]->num("count");
    EXPECT_EQ(next, (long)(offset + found.size()));
    if (found.size() < MAX_ELEMENTS_PER_PAGE) ++cut;
    offset = (uint32_t)next;
  }
  EXPECT_EQ(seen.size(), 5000u);
  EXPECT_GT(cut, 0) << "no page was cut: the test shows nothing";
}

TEST_F(LargeLibrary, EveryEntryOfAShuffledQueueIsReachedByNext) {
  server_->command({"clear", "add \"b\"", "shuffle"});
  ASSERT_EQ(server_->status_field("playlistlength"), "50000");
  std::vector<bool> seen(50000, false);
  uint32_t offset = 0;
  int pages = 0, cut = 0;
  size_t total = 0;
  for (;;) {
    ASSERT_LT(++pages, 1000);
    Json q = ask("MPD_API_GET_QUEUE," + std::to_string(offset), "queue");
    auto found = songs(q, nullptr);
    ASSERT_FALSE(found.empty()) << "empty page at " << offset;
    for (size_t i = 0; i < found.size(); ++i) {
      long pos = found[i]->num("pos");
      ASSERT_EQ(pos, (long)(offset + i));
      seen[(size_t)pos] = true;
    }
    total += found.size();
    // The page's rule: a full page goes on at offset + 500, unless the
    // message says where (a cut page) or that nothing follows (-1).
    const Json *next = q.get("next");
    long to = next != nullptr ? (long)next->number
              : found.size() == MAX_ELEMENTS_PER_PAGE
                  ? (long)(offset + MAX_ELEMENTS_PER_PAGE)
                  : -1;
    if (next != nullptr && to >= 0) {
      EXPECT_EQ(to, (long)(offset + found.size()));
      ++cut;
    }
    if (to < 0) break;
    offset = (uint32_t)to;
  }
  EXPECT_EQ(total, 50000u);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 50000);
  EXPECT_GT(cut, 0) << "no page was cut: the test shows nothing";
  server_->command({"clear"});
}

// A directory's listing is kept for its next pages only while MPD's
// library stays as it was: a stored playlist saved meanwhile shows in the
// next listing of the top directory.
TEST_F(LargeLibrary, KeptListingFollowsTheLibrary) {
  auto playlists = [&]() {
    std::vector<const Json *> others;
    Json b = ask("MPD_API_GET_BROWSE,0,/", "browse");
    songs(b, &others);
    std::vector<std::string> names;
    for (const Json *e : others)
      if (e->str("type") == "playlist") names.push_back(e->str("plist"));
    return names;
  };
  server_->command({"rm \"Kept\""});
  EXPECT_EQ(playlists(), std::vector<std::string>{});
  server_->command({"clear", "add \"flat\"", "save \"Kept\"", "clear"});
  // The report of the change reaches kelp on its idle connection.
  std::vector<std::string> now;
  for (int i = 0; i < 50 && now.empty(); ++i) {
    now = playlists();
    if (now.empty()) usleep(100000);
  }
  EXPECT_EQ(now, std::vector<std::string>{"Kept"});
  server_->command({"rm \"Kept\""});
}

} // namespace

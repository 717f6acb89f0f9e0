// The library commands through the real binary against a real MPD serving
// a small database of songs without audio files: the exact replies, pages
// cut by count and by the message limit, and the named errors of malformed
// texts. (The order of the values is the builders' test,
// library_listings_test.)
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "commands_env.h"
#include "library_songs.h"
#include "listings_json.h"
#include "state.h"

namespace {

std::string command_error(const std::string &data) {
  return "{\"type\":\"error\", \"data\": \"" + data + "\"}";
}

std::vector<std::string> songs_with_pages() {
  std::vector<std::string> songs = library_songs();
  // The probe of the command tests.
  songs.push_back("only_dirs/d1/t.flac\tTitle=Only d1");
  char line[600];
  // 1200 artists of one genre: pages of 500. Their letter case differs, so
  // that MPD's order (by bytes) is not theirs.
  const char *const many[] = {"Many", "MANY", "many"};
  for (int i = 0; i < 1200; ++i) {
    snprintf(line, sizeof line, "many/%04d.flac\tArtist=%s %04d\tGenre=Many", i,
             many[i % 3], i);
    songs.push_back(line);
  }
  // 600 artists with names of about 400 bytes: a page of 500 would not
  // fit into a message.
  std::string pad(390, 'w');
  for (int i = 0; i < 600; ++i) {
    snprintf(line, sizeof line,
             "long/%04d.flac\tArtist=Long %04d %s\tGenre=Long", i, i,
             pad.c_str());
    songs.push_back(line);
  }
  return songs;
}

class LibraryCommands : public SharedKelpWithMpd {
protected:
  static void SetUpTestSuite() {
    env_ = new KelpWithMpd();
    std::string db = env_->mpd_server.dir() + "/library.db";
    ASSERT_TRUE(mpd_fixture_write_database(db, songs_with_pages()));
    MpdOptions o;
    o.database = db;
    ASSERT_TRUE(env_->start(o)) << env_->kelp.err() << env_->mpd_server.log();
  }
  std::string one_reply(WsClient &ws, const std::string &text) {
    auto replies = send_and_settle(ws, text);
    EXPECT_EQ(replies.size(), 1u) << text;
    return replies.empty() ? "" : replies[0];
  }
};

TEST_F(LibraryCommands, RepliesHaveTheirExactForm) {
  WsClient ws;
  ASSERT_TRUE(env_->open(ws));
  struct {
    std::string text, reply;
  } cases[] = {
      {R"(MPD_API_LIBRARY_TAGS,{"tag":"Genre","filter":{"AlbumArtist":"Björk"}})",
       R"({"type":"tags","tag":"Genre","offset":0,"total":2,"data":[)"
       R"({"value":"Électronique"},{"value":"Pop"}]})"},
      {R"(MPD_API_LIBRARY_TAGS,{"tag":"Artist","filter":{"Genre":"Rock"},"offset":1})",
       R"({"type":"tags","tag":"Artist","offset":1,"total":2,"data":[)"
       R"({"value":"zed"}]})"},
      {R"(MPD_API_LIBRARY_ALBUMS,{"filter":{"AlbumArtist":"Björk"},"sort":"date"})",
       R"({"type":"albums","offset":0,"total":2,"data":[)"
       R"({"album":"debut","artist":"Björk","date":"1993"},)"
       R"({"album":"Vespertine","artist":"Björk","date":"2001"}]})"},
      // The default sort is by artist; Clara has no AlbumArtist.
      {R"(MPD_API_LIBRARY_ALBUMS,{"filter":{"Composer":"Frédéric"}})",
       R"({"type":"albums","offset":0,"total":1,"data":[)"
       R"({"album":"Solo","artist":"Clara Ñ","date":"2010"}]})"},
      {R"(MPD_API_LIBRARY_SONGS,{"filter":{"Album":"Vespertine"}})",
       R"({"type":"songs","offset":0,"total":2,"data":[)"
       R"({"type":"song","uri":"lib/bjork/2.flac","title":"2.flac",)"
       R"("artist":"Björk","album":"Vespertine","duration":1,"disc":0,)"
       R"("track":1},{"type":"song","uri":"lib/bjork/1.flac","title":)"
       R"("1.flac","artist":"Björk","album":"Vespertine","duration":1,)"
       R"("disc":0,"track":2}]})"},
      // Hostile values reach MPD quoted once and match exactly.
      {"MPD_API_LIBRARY_SONGS,{\"filter\":{\"Album\":\"Say \\\"Hi\\\" \\\\ "
       "(Artist == \\\"x\\\") 'yes'\"}}",
       "{\"type\":\"songs\",\"offset\":0,\"total\":1,\"data\":[{\"type\":"
       "\"song\",\"uri\":\"lib/odd/1.flac\",\"title\":\"Hostile\",\"artist\":"
       "\"Back\\\\slash\\\" OR (Album != \\\"\\\")\",\"album\":\"Say "
       "\\\"Hi\\\" \\\\ (Artist == \\\"x\\\") "
       "'yes'\",\"duration\":1,\"disc\":0,"
       "\"track\":0}]}"},
      {R"(MPD_API_LIBRARY_SONGS,{"filter":{"Album":"\") OR (Album != \""}})",
       R"({"type":"songs","offset":0,"total":0,"data":[]})"},
      // An empty value: the songs without the tag.
      {R"(MPD_API_LIBRARY_TAGS,{"tag":"Date","filter":{"Artist":""}})",
       R"({"type":"tags","tag":"Date","offset":0,"total":1,"data":[)"
       R"({"value":""}]})"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(one_reply(ws, c.text), c.reply);
  }
}

// Every page starts at offset + the entries sent before; no entry is lost
// to the message limit, and the total counts them all.
TEST_F(LibraryCommands, PagesReachEveryEntry) {
  WsClient ws;
  ASSERT_TRUE(env_->open(ws));
  struct {
    const char *genre;
    size_t total;
    bool cut; // pages hold fewer than 500 because of the message limit
  } cases[] = {{"Many", 1200, false}, {"Long", 600, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.genre);
    std::vector<std::string> values;
    std::vector<size_t> sizes;
    for (uint32_t offset = 0; values.size() < c.total + 1;) {
      std::string text = one_reply(
          ws, "MPD_API_LIBRARY_TAGS,{\"tag\":\"Artist\",\"filter\":{\"Genre\":"
              "\"" +
                  std::string(c.genre) +
                  "\"},\"offset\":" + std::to_string(offset) + "}");
      EXPECT_LE(text.size(), (size_t)OUT_BUF_SIZE);
      auto j = parse_json(text);
      ASSERT_TRUE(j.has_value()) << text.substr(0, 200);
      EXPECT_EQ(j->num("offset"), (long)offset);
      EXPECT_EQ(j->num("total"), (long)c.total);
      const auto &items = j->get("data")->items;
      if (items.empty()) break;
      for (const Json &e : items)
        values.push_back(e.str("value"));
      sizes.push_back(items.size());
      offset += (uint32_t)items.size();
    }
    ASSERT_EQ(values.size(), c.total);
    for (size_t i = 0; i < c.total; ++i) {
      char prefix[32];
      snprintf(prefix, sizeof prefix, "%s %04zu", c.genre, i);
      ASSERT_EQ(strncasecmp(values[i].c_str(), prefix, strlen(prefix)), 0)
          << i << ": " << values[i];
    }
    if (c.cut) {
      EXPECT_LT(sizes[0], 500u);
    } else {
      EXPECT_EQ(sizes, (std::vector<size_t>{500, 500, 200}));
    }
    // A listing read anew orders only the page asked first: a page from
    // the middle or the end holds what the walk found there.
    for (uint32_t offset : {(uint32_t)(c.total / 2), (uint32_t)c.total - 7}) {
      one_reply(ws, "MPD_API_LIBRARY_TAGS,{\"tag\":\"Genre\"}");
      auto j = parse_json(
          one_reply(ws, "MPD_API_LIBRARY_TAGS,{\"tag\":\"Artist\",\"filter\":{"
                        "\"Genre\":\"" +
                            std::string(c.genre) +
                            "\"},\"offset\":" + std::to_string(offset) + "}"));
      ASSERT_TRUE(j.has_value());
      const auto &items = j->get("data")->items;
      ASSERT_FALSE(items.empty());
      for (size_t i = 0; i < items.size(); ++i)
        ASSERT_EQ(items[i].str("value"), values[offset + i]) << offset + i;
    }
  }
}

TEST_F(LibraryCommands, MalformedTextsAreAnsweredWithWhatIsWrong) {
  WsClient ws;
  ASSERT_TRUE(env_->open(ws));
  struct {
    std::string text, problem;
  } cases[] = {
      {"MPD_API_LIBRARY_TAGS", "MPD_API_LIBRARY_TAGS: not a JSON object"},
      {"MPD_API_LIBRARY_ALBUMS,[]",
       "MPD_API_LIBRARY_ALBUMS: not a JSON object"},
      {R"(MPD_API_LIBRARY_SONGS,{"filter":{})",
       "MPD_API_LIBRARY_SONGS: not a JSON object"},
      {"MPD_API_LIBRARY_TAGS,{}",
       R"(MPD_API_LIBRARY_TAGS: \"tag\" is missing)"},
      {R"(MPD_API_LIBRARY_TAGS,{"tag":"Title"})",
       R"(MPD_API_LIBRARY_TAGS: \"tag\" must be AlbumArtist, Artist, Genre, )"
       R"(Composer or Date)"},
      {R"(MPD_API_LIBRARY_TAGS,{"tag":"Genre","offset":-1})",
       R"(MPD_API_LIBRARY_TAGS: \"offset\" must be a whole number from 0 to )"
       R"(4294967295)"},
      {R"(MPD_API_LIBRARY_ALBUMS,{"sort":"year"})",
       R"(MPD_API_LIBRARY_ALBUMS: \"sort\" must be artist, title or date)"},
      {R"(MPD_API_LIBRARY_ALBUMS,{"filter":"Björk"})",
       R"(MPD_API_LIBRARY_ALBUMS: \"filter\" must be an object)"},
      {R"(MPD_API_LIBRARY_SONGS,{"filter":{"Mood":"calm"}})",
       R"(MPD_API_LIBRARY_SONGS: \"filter.Mood\" is not a tag)"},
      {R"(MPD_API_LIBRARY_SONGS,{"filter":{"Album":7}})",
       R"(MPD_API_LIBRARY_SONGS: \"filter.Album\" must be a string)"},
      {R"(MPD_API_LIBRARY_SONGS,{"filter":{"Album":"a\nb"}})",
       R"(MPD_API_LIBRARY_SONGS: \"filter.Album\" must not contain a line feed)"},
      {R"(MPD_API_LIBRARY_SONGS,{"filter":{"a":"","b":"","c":"","d":"","e":"",)"
       R"("f":"","g":"","h":"","i":""}})",
       R"(MPD_API_LIBRARY_SONGS: \"filter\" has more than 8 members)"},
      {R"(MPD_API_LIBRARY_SONGS,{"offset":0,"sort":"date"})",
       R"(MPD_API_LIBRARY_SONGS: \"sort\" is unknown)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(send_and_settle(ws, c.text),
              std::vector<std::string>{command_error(c.problem)});
  }
}

// Whether the link answers a listing again (it is reconnected after an
// error that cost the connection).
bool link_answers(WsClient &ws) {
  for (int i = 0; i < 20; ++i) {
    if (!ws.send(R"(MPD_API_LIBRARY_TAGS,{"tag":"Genre"})")) return false;
    for (auto &m : ws.collect(500))
      if (type_of(m) == "tags") return true;
  }
  return false;
}

// A listing refused on the link (here a filter too long for the client
// library's buffer) or lost with it names itself in the error, "NAME:
// problem", as its malformed texts do, so that a page tells it from the
// errors of its other commands.
TEST_F(LibraryCommands, RefusalsOnTheLinkNameTheListing) {
  WsClient ws;
  ASSERT_TRUE(env_->open(ws));
  std::string filter =
      R"("filter":{"Genre":")" + std::string(5000, 'a') + R"("})";
  const char *const names[] = {"MPD_API_LIBRARY_SONGS", "MPD_API_LIBRARY_TAGS",
                               "MPD_API_LIBRARY_ALBUMS"};
  for (const std::string name : names) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(link_answers(ws));
    std::string tag = name == "MPD_API_LIBRARY_TAGS" ? R"("tag":"Genre",)" : "";
    ASSERT_TRUE(ws.send(name + ",{" + tag + filter + "}"));
    std::vector<std::string> replies;
    auto is_reply = [](const std::string &m) { return !is_push(m); };
    for (auto &m : messages_until(ws, is_reply, 1500))
      if (is_reply(m)) replies.push_back(m);
    EXPECT_EQ(replies, std::vector<std::string>{command_error(
                           name + ": Not enough buffer space for message")});
  }
  EXPECT_TRUE(link_answers(ws));
}

TEST(LibraryCommandsLinkLost, TheErrorNamesTheListing) {
  KelpWithMpd env;
  ASSERT_TRUE(env.start()) << env.kelp.err() << env.mpd_server.log();
  WsClient ws;
  ASSERT_TRUE(env.open(ws));
  env.mpd_server.stop();
  // Whether kelp meets the closed link during the listing or has seen it
  // go before, the answer is the listing's named error (beside the link's
  // own error pushed to every page).
  ASSERT_TRUE(ws.send(R"(MPD_API_LIBRARY_TAGS,{"tag":"Genre"})"));
  std::string all;
  int named = 0;
  auto is_named = [](const std::string &m) {
    return m.rfind(R"({"type":"error", "data": "MPD_API_LIBRARY_TAGS: )", 0) ==
           0;
  };
  for (auto &m : messages_until(ws, is_named, 3000)) {
    all += m + "\n";
    named += is_named(m);
  }
  EXPECT_EQ(named, 1) << all;
}

} // namespace

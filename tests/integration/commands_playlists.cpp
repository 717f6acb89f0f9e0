// The stored playlists through the real binary against a real MPD: the
// "playlists" and "playlist" listings byte for byte and page by page, every
// edit read back from MPD (an album's songs added by its tags too), names
// with commas, quotes, backslashes and UTF-8, MPD's refusals through the
// error rule and the named errors of malformed texts.
#include <stdio.h>

#include <functional>

#include "commands_env.h"
#include "listings_json.h"

namespace {

using Texts = std::vector<std::string>;

// Builds the whole error reply byte for byte, including the space after the comma and after
// "data":. The text goes in as it stands, so a caller whose message holds quotes must pass them
// already escaped for JSON.
std::string command_error(const std::string &data) {
  return "{\"type\":\"error\", \"data\": \"" + data + "\"}";
}

// An awkward name and its form inside a JSON string.
const std::string odd_name = "Comma, \"Quote\" 'one' \\ Back \xC3\xA9t\xC3\xA9";
// Escaped by hand and not derived from odd_name, so both must be changed together. Double quotes
// and backslashes gain a backslash; apostrophes and the UTF-8 bytes stay as they are.
const std::string odd_json =
    "Comma, \\\"Quote\\\" 'one' \\\\ Back \xC3\xA9t\xC3\xA9";
// The target of the rename step. Its first letter places it after "Favourites", "Mixed" and
// "Saved", which the expected listings of the edit test rely on.
const std::string odd_to = "To, \"q\" 'q' \\ \xC3\xBC";
const std::string odd_to_json = "To, \\\"q\\\" 'q' \\\\ \xC3\xBC";

// Gives the tests direct access to MPD beside the websocket, so that a reply can be checked
// against what MPD itself reports. The MPD server is shared, so each test starts and ends by
// removing the playlists that are not the fixture's.
class Playlists : public SharedKelpWithMpd {
protected:
  static MpdFixture &mpd() { return env_->mpd_server; }
  // MPD's own quoting of one protocol argument.
  static std::string quoted(const std::string &s) {
    // The enclosing quotes keep a name with spaces as one argument. Inside them a double quote or
    // a backslash needs a backslash before it: a"b is sent as "a\"b".
    std::string q = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') q += '\\';
      q += c;
    }
    return q + "\"";
  }
  // The playlists as MPD lists them: name and "Last-Modified", in MPD's
  // order.
  static std::vector<std::pair<std::string, std::string>> stored() {
    std::vector<std::pair<std::string, std::string>> lists;
    std::string text = mpd().command({"listplaylists"});
    // Reads line by line up to each line feed; text after the last line feed is not looked at.
    size_t at = 0, nl;
    while ((nl = text.find('\n', at)) != std::string::npos) {
      std::string line = text.substr(at, nl - at);
      at = nl + 1;
      // A "playlist: " line opens a new entry with an empty time, and the "Last-Modified: " line
      // that follows fills it in. The numbers 10 and 15 are the lengths of these two prefixes.
      if (line.rfind("playlist: ", 0) == 0)
        lists.push_back({line.substr(10), ""});
      // The check for an empty list keeps back() from being called before a playlist line has been
      // seen.
      if (line.rfind("Last-Modified: ", 0) == 0 && !lists.empty())
        lists.back().second = line.substr(15);
    }
    return lists;
  }
  // Asks MPD anew on each call, so the time is the one that holds now. A name that is not stored
  // gives "?", which cannot pass for an ISO 8601 time.
  static std::string modified(const std::string &name) {
    for (auto &l : stored())
      if (l.first == name) return l.second;
    return "?";
  }
  // Reads the songs from MPD and not through the program under test, in the order MPD lists them.
  // A reply without a "file: " line gives an empty list.
  static Texts songs_of(const std::string &name) {
    Texts files;
    std::string text = mpd().command({"listplaylist " + quoted(name)});
    size_t at = 0;
    while ((at = text.find("file: ", at)) != std::string::npos) {
      // Steps over the six bytes of "file: ", both to reach the URI and to make the next search
      // find a later line; without it the loop would find the same one for ever.
      at += 6;
      files.push_back(text.substr(at, text.find('\n', at) - at));
    }
    return files;
  }
  // Leaves MPD with only the fixture's two playlists.
  static void keep_only_fixture_lists() {
    // The removals are gathered first and sent in one call, which is left out when there is
    // nothing to remove. The two fixture playlists are recognised by name alone: a test that
    // changes their songs has to put them back itself.
    std::vector<std::string> lines;
    for (auto &l : stored())
      if (l.first != "Favourites" && l.first != "Mixed")
        lines.push_back("rm " + quoted(l.first));
    if (!lines.empty()) mpd().command(lines);
  }
  // Clears before a test as well as after it, so that playlists left by an interrupted run cannot
  // shift the totals and offsets expected here.
  void SetUp() override { keep_only_fixture_lists(); }
  void TearDown() override { keep_only_fixture_lists(); }

  // Each entry of a listing, as the page reads it.
  static std::vector<Json> entries(const std::string &message) {
    auto parsed = parse_json(message);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has one to
    // return. A reply that cannot be parsed or has no "data" then gives an empty list, without a
    // null pointer being followed.
    EXPECT_TRUE(parsed.has_value()) << message.substr(0, 200);
    if (!parsed || parsed->get("data") == nullptr) return {};
    return parsed->get("data")->items;
  }
};

// Six playlists are saved beside the fixture's two, hence the total of 8. They are made in an
// order unlike the expected one, so creation order cannot pass for sorting.
TEST_F(Playlists, ListedByNameAsAPersonReadsThem) {
  const std::string arzte = "\xC3\x84rzte";
  std::vector<std::string> make;
  for (const std::string &n :
       {std::string("mix 10"), std::string("Mix 9"), std::string("alpha"),
        std::string("Zebra"), arzte, odd_name})
    make.push_back("save " + quoted(n));
  mpd().command(make);
  // Takes the name twice: as it stands in the JSON, and raw for the lookup in MPD. The times are
  // set by MPD at the save, so they can only be read back after it.
  auto entry = [](const std::string &shown, const std::string &name) {
    return "{\"name\":\"" + shown + "\",\"modified\":\"" + modified(name) +
           "\"}";
  };
  // Case, marks and the value of numbers as a reader takes them.
  const std::vector<std::string> order = {
      entry("alpha", "alpha"),   entry(arzte, arzte),
      entry(odd_json, odd_name), entry("Favourites", "Favourites"),
      entry("Mix 9", "Mix 9"),   entry("mix 10", "mix 10"),
      entry("Mixed", "Mixed"),   entry("Zebra", "Zebra")};
  // Builds the exact reply from an offset to the end of the order. Offset 6 gives "Mixed" and
  // "Zebra"; at offset 8 the loop does not run and "data" is an empty array.
  auto page = [&](size_t offset) {
    std::string data;
    for (size_t i = offset; i < order.size(); ++i)
      data += (i > offset ? "," : "") + order[i];
    return "{\"type\":\"playlists\",\"offset\":" + std::to_string(offset) +
           ",\"total\":8,\"data\":[" + data + "]}";
  };
  // Covers a missing offset, which counts as 0, an offset equal to the total, and the largest
  // 32-bit value. Beyond the end the reply is still a normal page that repeats the offset asked
  // for, with no entries.
  struct {
    const char *text;
    std::string reply;
  } cases[] = {
      {"MPD_API_PLAYLISTS,{\"offset\":0}", page(0)},
      {"MPD_API_PLAYLISTS,{}", page(0)},
      {"MPD_API_PLAYLISTS,{\"offset\":6}", page(6)},
      {"MPD_API_PLAYLISTS,{\"offset\":8}", page(8)},
      {"MPD_API_PLAYLISTS,{\"offset\":4294967295}",
       "{\"type\":\"playlists\",\"offset\":4294967295,\"total\":8,\"data\":[]"
       "}"},
  };
  // The expected replies take their times from the same lookup, so two empty times would match
  // each other. This shows that a real time was read.
  EXPECT_NE(modified("alpha").find('T'), std::string::npos); // ISO 8601
  WsClient ws;
  ASSERT_TRUE(env_->open(ws));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(send_and_settle(ws, c.text), Texts{c.reply});
  }
}

// Pages hold at most 500 entries and 102400 bytes; the next page starts
// at offset + the entries sent, and the pages together hold every entry
// once.
TEST_F(Playlists, PagesAreCutByCountAndBytes) {
  WsClient ws;
  ASSERT_TRUE(env_->open(ws));
  // Asks for page after page, each at the number of entries received so far, and returns the
  // entries with the size of each page. The head is a JSON object left open after at least one
  // member. For the playlists it already holds "offset":0, so the key is sent twice and the check
  // of the reply's offset expects the later one to count.
  auto page_through = [&](const std::string &head, size_t total) {
    std::vector<std::string> seen;
    std::vector<size_t> sizes;
    while (seen.size() < total) {
      std::string text =
          head + ",\"offset\":" + std::to_string(seen.size()) + "}";
      auto replies = send_and_settle(ws, text);
      if (replies.size() != 1u) {
        ADD_FAILURE() << text;
        break;
      }
      // The limit is held against the whole message, with its type, offset and total, and not just
      // the entries.
      EXPECT_LE(replies[0].size(), 102400u);
      auto parsed = parse_json(replies[0]);
      if (!parsed) {
        ADD_FAILURE() << "not JSON: " << text;
        break;
      }
      EXPECT_EQ(parsed->num("offset"), (long)seen.size());
      EXPECT_EQ(parsed->num("total"), (long)total);
      auto items = parsed->get("data")->items;
      // An empty page before the total is reached would be asked for again without end; leaving
      // the loop lets the count below report the shortfall.
      if (items.empty()) break;
      sizes.push_back(items.size());
      // A playlist entry is known by its name and a song entry by its URI, so joining the two
      // fields lets one loop serve both listings.
      for (auto &e : items)
        seen.push_back(e.str("name") + e.str("uri"));
    }
    EXPECT_EQ(seen.size(), total);
    return std::make_pair(seen, sizes);
  };

  // 520 short names: cut by the count.
  std::vector<std::string> make;
  // Must hold the longest text made below, a URL of 257 bytes and its terminating zero; snprintf
  // would cut a longer one without a word.
  char name[300];
  for (int i = 1; i <= 520; ++i) {
    snprintf(name, sizeof name, "p%03d", i);
    make.push_back(std::string("save ") + name);
  }
  mpd().command(make);
  // 520 saved and the fixture's two make 522: the first page ends at 500, and the second starts
  // there with the remaining 22.
  auto [names, sizes] = page_through("MPD_API_PLAYLISTS,{\"offset\":0", 522);
  (void)names;
  EXPECT_EQ(sizes, (std::vector<size_t>{500, 22}));

  // 400 names of 240 bytes: cut by the bytes, long before 500.
  keep_only_fixture_lists();
  make.clear();
  for (int i = 1; i <= 400; ++i) {
    // Each name is "q001 " and 235 letters, 240 bytes. With 26 bytes of keys, quotes and comma an
    // entry takes 266 before its time is counted, and 400 of them are 106400 bytes, more than one
    // page may hold.
    snprintf(name, sizeof name, "q%03d %s", i, std::string(235, 'x').c_str());
    make.push_back(std::string("save ") + quoted(name));
  }
  mpd().command(make);
  auto [long_names, long_sizes] =
      page_through("MPD_API_PLAYLISTS,{\"offset\":0", 402);
  ASSERT_GE(long_sizes.size(), 2u);
  EXPECT_LT(long_sizes[0], 400u);
  EXPECT_EQ(long_names[2].substr(0, 4), "q001"); // after Favourites, Mixed
  EXPECT_EQ(long_names[401].substr(0, 4), "q400");

  // A playlist of 1200 songs: 500, 500 and 200.
  mpd().command({"playlistadd Big many"});
  auto [uris, song_sizes] = page_through(
      "MPD_API_PLAYLIST_SONGS,{\"name\":\"Big\",\"offset\":0", 1200);
  // The pages start at 0, 500 and 1000. The entry at index 500 is the first of the second page, so
  // its being song 501 shows that nothing is lost or repeated at the cut.
  EXPECT_EQ(song_sizes, (std::vector<size_t>{500, 500, 200}));
  ASSERT_EQ(uris.size(), 1200u);
  EXPECT_EQ(uris[0], "many/0001.flac");
  EXPECT_EQ(uris[500], "many/0501.flac");
  EXPECT_EQ(uris[1199], "many/1200.flac");

  // 400 streams with URLs of about 260 bytes: cut by the bytes.
  make.clear();
  // A URL is 19 bytes of address, 3 digits, a dash, 230 letters and ".ogg", 257 in all. 400 of
  // them come to 102800 bytes, over the limit even without the other fields.
  for (int i = 1; i <= 400; ++i) {
    snprintf(name, sizeof name, "http://127.0.0.1:9/%03d-%s.ogg", i,
             std::string(230, 's').c_str());
    make.push_back(std::string("playlistadd Streams ") + name);
  }
  mpd().command(make);
  auto [streams, stream_sizes] = page_through(
      "MPD_API_PLAYLIST_SONGS,{\"name\":\"Streams\",\"offset\":0", 400);
  ASSERT_GE(stream_sizes.size(), 2u);
  EXPECT_LT(stream_sizes[0], 400u);
  ASSERT_EQ(streams.size(), 400u);
  EXPECT_EQ(streams[0].substr(0, 22), "http://127.0.0.1:9/001");
  EXPECT_EQ(streams[399].substr(0, 22), "http://127.0.0.1:9/400");
}

// The awkwardly named playlist mixes a song with UTF-8 in its path and tags, a song without an
// album and a stream without tags, so one reply shows how each gap is filled.
TEST_F(Playlists, SongsOfAPlaylistInItsOrder) {
  mpd().command(
      {"playlistadd " + quoted(odd_name) +
           " \"odd/Caf\xC3\xA9 \xC3\x9Cn\xC3\xAF"
           "code.flac\"",
       "playlistadd " + quoted(odd_name) + " \"odd/no album.flac\"",
       "playlistadd " + quoted(odd_name) + " \"http://127.0.0.1:9/a,b.ogg\""});
  const std::string mixed =
      "{\"type\":\"song\",\"uri\":\"albums/Basalt/01 Stone.flac\","
      "\"title\":\"Stone\",\"artist\":\"Bo Ruiz\",\"album\":\"Basalt\","
      "\"duration\":2},"
      "{\"type\":\"song\",\"uri\":\"odd/quote.flac\","
      "\"title\":\"Say \\\"hi\\\" \\\\ now then\",\"artist\":\"Ada Lane\","
      "\"album\":\"Oddities\",\"duration\":1},"
      "{\"type\":\"song\",\"uri\":\"albums/Cirrus/02 Rain.flac\","
      "\"title\":\"Rain\",\"artist\":\"Cleo Marsh\",\"album\":\"Cirrus\","
      "\"duration\":1}";
  // A missing album or artist is shown as "-", and the stream takes the last part of its URL as
  // title, with duration 0. The literals are broken after some \x escapes because such an escape
  // takes in each hex digit that follows: the "c" of "code" would otherwise become part of it.
  const std::string odd =
      "{\"type\":\"song\",\"uri\":\"odd/Caf\xC3\xA9 \xC3\x9Cn\xC3\xAF"
      "code.flac\",\"title\":\"\xC3\x87"
      "a va \xE2\x80\x94 \xC3\xA9t\xC3\xA9\","
      "\"artist\":\"Bj\xC3\xB6rk \xC3\x85ngstr\xC3\xB6m\",\"album\":"
      "\"Oddities\",\"duration\":1},"
      "{\"type\":\"song\",\"uri\":\"odd/no album.flac\",\"title\":\"Loose "
      "Track\",\"artist\":\"Ada Lane\",\"album\":\"-\",\"duration\":1},"
      "{\"type\":\"song\",\"uri\":\"http://127.0.0.1:9/a,b.ogg\","
      "\"title\":\"a,b.ogg\",\"artist\":\"-\",\"album\":\"-\",\"duration\":0}";
  // An offset equal to the total gives an empty page, while a playlist that does not exist gives
  // MPD's refusal as an error reply.
  struct {
    std::string text;
    Texts replies;
  } cases[] = {
      {R"(MPD_API_PLAYLIST_SONGS,{"name":"Mixed","offset":0})",
       {"{\"type\":\"playlist\",\"name\":\"Mixed\",\"offset\":0,\"total\":3,"
        "\"data\":[" +
        mixed + "]}"}},
      {R"(MPD_API_PLAYLIST_SONGS,{"name":"Mixed","offset":3})",
       {"{\"type\":\"playlist\",\"name\":\"Mixed\",\"offset\":3,\"total\":3,"
        "\"data\":[]}"}},
      {"MPD_API_PLAYLIST_SONGS,{\"name\":\"" + odd_json + "\"}",
       {"{\"type\":\"playlist\",\"name\":\"" + odd_json +
        "\",\"offset\":0,\"total\":3,\"data\":[" + odd + "]}"}},
      {R"(MPD_API_PLAYLIST_SONGS,{"name":"No such list"})",
       {command_error("No such playlist")}},
  };
  WsClient ws;
  ASSERT_TRUE(env_->open(ws));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(send_and_settle(ws, c.text), c.replies);
  }
}

// One step of the edit sequence. A reply text that begins with a brace is compared whole;
// otherwise it names the expected type, and the check looks at the contents.
struct Edit {
  const char *name;
  std::string text;
  std::string reply; // the reply's type, or the exact error reply
  // Gets the reply received, and may be nullptr when the reply says enough.
  std::function<void(const std::string &reply)> check;
};

// The steps run in order on the same playlists, and each check counts on what the earlier steps
// left. Adding, removing or moving a step therefore changes the names and songs expected further
// down.
TEST_F(Playlists, EveryEditReachesMpdAndIsAnsweredWithAFreshListing) {
  const std::string aurora1 = "albums/Aurora/01 Dawn.flac";
  const std::string basalt1 = "albums/Basalt/01 Stone.flac";
  const std::string basalt2 = "albums/Basalt/02 Sand.flac";
  auto names = [](const std::string &reply) {
    Texts n;
    for (auto &e : entries(reply))
      n.push_back(e.str("name"));
    return n;
  };
  auto uris = [](const std::string &reply) {
    Texts u;
    for (auto &e : entries(reply))
      u.push_back(e.str("uri"));
    return u;
  };
  // Already carries its enclosing quotes, so it is spliced in right after "name": as a complete
  // JSON string. The later steps that use odd_to_json write those quotes themselves.
  const std::string odd = "\"" + odd_json + "\"";
  std::vector<Edit> edits = {
      {"add a song to a new playlist",
       R"(MPD_API_PLAYLIST_EDIT,{"op":"add","name":)" + odd +
           R"(,"uri":"albums/Aurora/01 Dawn.flac"})",
       "playlist",
       [&](const std::string &r) {
         EXPECT_EQ(songs_of(odd_name), Texts{aurora1});
         EXPECT_EQ(uris(r), Texts{aurora1});
         // Once parsed, the name must be the raw one again, which shows that the escaping holds in
         // both directions.
         EXPECT_EQ(parse_json(r)->str("name"), odd_name);
       }},
      {"add a directory",
       R"(MPD_API_PLAYLIST_EDIT,{"op":"add","name":)" + odd +
           R"(,"uri":"albums/Basalt"})",
       "playlist",
       [&](const std::string &r) {
         EXPECT_EQ(songs_of(odd_name), (Texts{aurora1, basalt1, basalt2}));
         EXPECT_EQ(uris(r), (Texts{aurora1, basalt1, basalt2}));
       }},
      {"remove an entry, answered from the offset asked",
       R"(MPD_API_PLAYLIST_EDIT,{"op":"remove","name":)" + odd +
           R"(,"pos":0,"offset":1})",
       "playlist",
       [&](const std::string &r) {
         EXPECT_EQ(songs_of(odd_name), (Texts{basalt1, basalt2}));
         // Removing position 0 leaves Stone and Sand. The listing then starts at offset 1 and so
         // holds Sand alone, while the total still counts both.
         EXPECT_EQ(uris(r), Texts{basalt2});
         EXPECT_EQ(parse_json(r)->num("total"), 2);
       }},
      {"remove a position that is not there",
       R"(MPD_API_PLAYLIST_EDIT,{"op":"remove","name":)" + odd + R"(,"pos":7})",
       command_error("Bad song index"),
       [&](const std::string &) {
         EXPECT_EQ(songs_of(odd_name), (Texts{basalt1, basalt2}));
       }},
      {"rename",
       R"(MPD_API_PLAYLIST_EDIT,{"op":"rename","name":)" + odd + R"(,"to":")" +
           odd_to_json + "\"}",
       "playlists",
       [&](const std::string &r) {
         EXPECT_EQ(names(r), (Texts{"Favourites", "Mixed", odd_to}));
         EXPECT_EQ(songs_of(odd_to), (Texts{basalt1, basalt2}));
       }},
      {"rename onto a name that exists",
       R"(MPD_API_PLAYLIST_EDIT,{"op":"rename","name":"Mixed","to":"Favourites"})",
       command_error("Playlist exists already"), // MPD's words for a rename
       [&](const std::string &) {
         // A refused rename must neither overwrite the target nor lose the source, so both are
         // counted.
         EXPECT_EQ(songs_of("Mixed").size(), 3u);
         EXPECT_EQ(songs_of("Favourites").size(), 3u);
       }},
      {"save the queue under a new name",
       R"(MPD_API_PLAYLIST_EDIT,{"op":"save","name":"Saved, \"new\""})",
       "playlists",
       [&](const std::string &r) {
         // The queue was set to this one song before the first step, so each save that succeeds
         // stores exactly it.
         EXPECT_EQ(songs_of("Saved, \"new\""), Texts{aurora1});
         EXPECT_EQ(names(r).size(), 4u);
       }},
      {"save refuses a name that exists",
       R"(MPD_API_PLAYLIST_EDIT,{"op":"save","name":"Mixed"})",
       command_error("Playlist already exists"),
       [&](const std::string &) { EXPECT_EQ(songs_of("Mixed").size(), 3u); }},
      {"save with replace replaces it",
       R"(MPD_API_PLAYLIST_EDIT,{"op":"save","name":"Mixed","replace":true})",
       "playlists",
       [&](const std::string &r) {
         // The playlist had three songs; one is left because the save puts the queue in their
         // place and does not append to them.
         EXPECT_EQ(songs_of("Mixed"), Texts{aurora1});
         EXPECT_EQ(names(r),
                   (Texts{"Favourites", "Mixed", "Saved, \"new\"", odd_to}));
       }},
      {"save with replace under a new name",
       R"(MPD_API_PLAYLIST_EDIT,{"op":"save","name":"Fresh","replace":true})",
       "playlists",
       [&](const std::string &) {
         // With "replace" set, a name that does not exist yet is no error.
         EXPECT_EQ(songs_of("Fresh"), Texts{aurora1});
       }},
      {"delete",
       R"(MPD_API_PLAYLIST_EDIT,{"op":"delete","name":")" + odd_to_json + "\"}",
       "playlists",
       [&](const std::string &r) {
         EXPECT_EQ(names(r),
                   (Texts{"Favourites", "Fresh", "Mixed", "Saved, \"new\""}));
         EXPECT_EQ(stored().size(), 4u);
       }},
      {"delete a playlist that is not there",
       R"(MPD_API_PLAYLIST_EDIT,{"op":"delete","name":"Gone"})",
       command_error("No such playlist"), nullptr},
      // Two of the seven songs of "odd/": the album's, not its directory's.
      {"add the songs an album filter finds",
       R"(MPD_API_PLAYLIST_EDIT,{"op":"add","name":"Picks","find":{"AlbumArtist":"Ada Lane","Album":"Oddities"}})",
       "playlist",
       [&](const std::string &r) {
         const Texts picks = {"odd/no title.flac", "odd/quote.flac"};
         EXPECT_EQ(songs_of("Picks"), picks);
         EXPECT_EQ(uris(r), picks);
       }},
      {"add what a filter does not find",
       R"(MPD_API_PLAYLIST_EDIT,{"op":"add","name":"Picks","find":{"Album":"None such"}})",
       command_error("MPD_API_PLAYLIST_EDIT: no songs were found"),
       [&](const std::string &) { EXPECT_EQ(songs_of("Picks").size(), 2u); }},
  };
  // Has to come before the steps, since the saves store whatever the queue holds.
  ASSERT_TRUE(mpd().set_queue({aurora1}));
  WsClient ws;
  ASSERT_TRUE(env_->open(ws));
  for (const Edit &e : edits) {
    SCOPED_TRACE(e.name);
    auto replies = send_and_settle(ws, e.text);
    // Stops the test here when there is not exactly one reply, because the lines below read the
    // first.
    ASSERT_EQ(replies.size(), 1u) << e.text;
    if (e.reply.rfind("{", 0) == 0)
      EXPECT_EQ(replies[0], e.reply);
    else
      EXPECT_EQ(type_of(replies[0]), e.reply) << replies[0];
    if (e.check) e.check(replies[0]);
  }
  // The fixture's "Mixed" as it was.
  mpd().command({"rm Mixed", "playlistadd Mixed " + quoted(basalt1),
                 "playlistadd Mixed odd/quote.flac",
                 "playlistadd Mixed \"albums/Cirrus/02 Rain.flac\""});
}

// The expected messages hold \" because they are compared in their JSON form. In the name with a
// line feed, the \n is a JSON escape: decoded, it would end the protocol line and leave "rm Mixed"
// as a command of its own.
TEST_F(Playlists, MalformedTextsAreAnsweredWithWhatIsWrong) {
  struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"MPD_API_PLAYLISTS", "MPD_API_PLAYLISTS: not a JSON object"},
      {"MPD_API_PLAYLISTS,0", "MPD_API_PLAYLISTS: not a JSON object"},
      {R"(MPD_API_PLAYLISTS,{"offset":-1})",
       R"(MPD_API_PLAYLISTS: \"offset\" must be a whole number from 0 to 4294967295)"},
      {R"(MPD_API_PLAYLISTS,{"offset":4294967296})",
       R"(MPD_API_PLAYLISTS: \"offset\" must be a whole number from 0 to 4294967295)"},
      {R"(MPD_API_PLAYLISTS,{"offset":"5"})",
       R"(MPD_API_PLAYLISTS: \"offset\" must be a whole number from 0 to 4294967295)"},
      {R"(MPD_API_PLAYLISTS,{"name":"Mixed"})",
       R"(MPD_API_PLAYLISTS: \"name\" is unknown)"},
      {"MPD_API_PLAYLIST_SONGS,{}",
       R"(MPD_API_PLAYLIST_SONGS: \"name\" is missing)"},
      {R"(MPD_API_PLAYLIST_SONGS,{"name":""})",
       R"(MPD_API_PLAYLIST_SONGS: \"name\" is empty)"},
      {R"(MPD_API_PLAYLIST_SONGS,{"name":["Mixed"]})",
       R"(MPD_API_PLAYLIST_SONGS: \"name\" must be a string)"},
      {R"(MPD_API_PLAYLIST_SONGS,{"name":"a\nrm Mixed"})",
       R"(MPD_API_PLAYLIST_SONGS: \"name\" must not contain a line feed)"},
      {R"(MPD_API_PLAYLIST_SONGS,{"name":"Mixed","offset":1.5})",
       R"(MPD_API_PLAYLIST_SONGS: \"offset\" must be a whole number from 0 to 4294967295)"},
      {"MPD_API_PLAYLIST_EDIT,{}",
       R"(MPD_API_PLAYLIST_EDIT: \"op\" is missing)"},
      {R"(MPD_API_PLAYLIST_EDIT,{"op":"drop","name":"Mixed"})",
       R"(MPD_API_PLAYLIST_EDIT: \"op\" must be delete, rename, add, remove or save)"},
      {R"(MPD_API_PLAYLIST_EDIT,{"op":"delete"})",
       R"(MPD_API_PLAYLIST_EDIT: \"name\" is missing)"},
      {R"(MPD_API_PLAYLIST_EDIT,{"op":"delete","name":"Mixed","to":"X"})",
       R"(MPD_API_PLAYLIST_EDIT: \"to\" is unknown)"},
      {R"(MPD_API_PLAYLIST_EDIT,{"op":"rename","name":"Mixed"})",
       R"(MPD_API_PLAYLIST_EDIT: \"to\" is missing)"},
      {R"(MPD_API_PLAYLIST_EDIT,{"op":"rename","name":"Mixed","to":""})",
       R"(MPD_API_PLAYLIST_EDIT: \"to\" is empty)"},
      {R"(MPD_API_PLAYLIST_EDIT,{"op":"add","name":"Mixed"})",
       R"(MPD_API_PLAYLIST_EDIT: \"uri\" is missing)"},
      {R"(MPD_API_PLAYLIST_EDIT,{"op":"add","name":"Mixed","pos":1,"uri":"a"})",
       R"(MPD_API_PLAYLIST_EDIT: \"pos\" is unknown)"},
      {R"(MPD_API_PLAYLIST_EDIT,{"op":"add","name":"Mixed","uri":"a","find":{}})",
       R"(MPD_API_PLAYLIST_EDIT: \"find\" cannot go with \"uri\")"},
      {R"(MPD_API_PLAYLIST_EDIT,{"op":"save","name":"Mixed","find":{}})",
       R"(MPD_API_PLAYLIST_EDIT: \"find\" is unknown)"},
      {R"(MPD_API_PLAYLIST_EDIT,{"op":"remove","name":"Mixed"})",
       R"(MPD_API_PLAYLIST_EDIT: \"pos\" is missing)"},
      {R"(MPD_API_PLAYLIST_EDIT,{"op":"remove","name":"Mixed","pos":-1})",
       R"(MPD_API_PLAYLIST_EDIT: \"pos\" must be a whole number from 0 to 4294967295)"},
      {R"(MPD_API_PLAYLIST_EDIT,{"op":"save","name":"Mixed","replace":1})",
       R"(MPD_API_PLAYLIST_EDIT: \"replace\" must be true or false)"},
  };
  WsClient ws;
  ASSERT_TRUE(env_->open(ws));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(send_and_settle(ws, c.text), Texts{command_error(c.error)});
  }
  // The refused texts include deletes, renames, adds and saves aimed at "Mixed"; its three songs
  // and the count of two playlists show that none of them changed what is stored.
  EXPECT_EQ(songs_of("Mixed").size(), 3u);
  EXPECT_EQ(stored().size(), 2u);
}

} // namespace

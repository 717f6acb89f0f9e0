// MPD_API_QUEUE_ADD through the real binary against a real MPD: where each
// mode puts the songs (read back from MPD), what a search, a filter and a
// stored playlist add, the named errors of malformed texts, and MPD's
// refusals through the error rule.
#include <functional>

#include "commands_env.h"

namespace {

const std::string aurora1 = "albums/Aurora/01 Dawn.flac";
const std::string aurora2 = "albums/Aurora/02 Noon.flac";
const std::string aurora3 = "albums/Aurora/03 Dusk.flac";
const std::string basalt1 = "albums/Basalt/01 Stone.flac";
const std::string basalt2 = "albums/Basalt/02 Sand.flac";
const std::string cirrus1 = "albums/Cirrus/01 Cloud.flac";
const std::string cirrus2 = "albums/Cirrus/02 Rain.flac";
const std::string longsong = "long/Steady Tone.flac";
using Files = std::vector<std::string>;

// The error reply of a JSON-form command, as the page receives it.
std::string command_error(const std::string &data) {
  return "{\"type\":\"error\", \"data\": \"" + data + "\"}";
}

class QueueAdd : public SharedKelpWithMpd {
protected:
  static MpdFixture &mpd() { return env_->mpd_server; }
  static Files files() { return queue_values(mpd(), "file"); }
  // The priority of each queue entry ("0" where MPD shows none).
  static std::vector<std::string> priorities() {
    std::vector<std::string> prio;
    std::string list = mpd().command({"playlistinfo"});
    for (const std::string &line : split_lines(list)) {
      if (line.rfind("file: ", 0) == 0) prio.push_back("0");
      if (line.rfind("Prio: ", 0) == 0 && !prio.empty())
        prio.back() = line.substr(6);
    }
    return prio;
  }
  static std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t at = 0, nl;
    while ((nl = text.find('\n', at)) != std::string::npos) {
      lines.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
    return lines;
  }
  static bool hooked(const std::string &hook) {
    for (auto &h : env_->events.calls_but_stop())
      if (h == "[" + hook + "]") return true;
    return false;
  }
};

struct Case {
  const char *name;
  Files queue;                      // the queue set first
  std::vector<std::string> setup;   // MPD protocol lines then
  std::string text;                 // the command sent
  std::vector<std::string> replies; // exact replies, in order
  Files after;                      // the queue then
  std::function<void()> check;      // more to look at, or nullptr
};

TEST_F(QueueAdd, EachModePutsTheSongsWhereItSays) {
  auto status = [](const char *key) { return mpd().status_field(key); };
  const Files hits301 = [] {
    Files f;
    char name[32];
    for (int i = 1; i <= 301; ++i) {
      snprintf(name, sizeof name, "hits301/%03d.flac", i);
      f.push_back(name);
    }
    return f;
  }();
  // Kept verbatim by MPD: a stream is not looked at when it is added.
  const std::string odd_stream =
      "http://127.0.0.1:9/a,b \"c\" 'd' \\e \xC3\xA9t\xC3\xA9.ogg";
  std::vector<Case> cases = {
      {"add a song",
       {aurora1},
       {},
       R"(MPD_API_QUEUE_ADD,{"uri":"albums/Basalt/01 Stone.flac","mode":"add"})",
       {},
       {aurora1, basalt1},
       nullptr},
      {"add a directory",
       {aurora1},
       {},
       R"(MPD_API_QUEUE_ADD,{"mode":"add","uri":"albums/Basalt"})",
       {},
       {aurora1, basalt1, basalt2},
       nullptr},
      {"add a stream whose URL has commas, quotes, backslashes and UTF-8",
       {aurora1},
       {},
       "MPD_API_QUEUE_ADD,{\"uri\":\"http://127.0.0.1:9/a,b \\\"c\\\" 'd' "
       "\\\\e \xC3\xA9t\\u00e9.ogg\",\"mode\":\"add\"}",
       {},
       {aurora1, odd_stream},
       nullptr},
      {"add a song with UTF-8 in its name",
       {},
       {},
       "MPD_API_QUEUE_ADD,{\"uri\":\"odd/Caf\xC3\xA9 \xC3\x9Cn\xC3\xAF"
       "code.flac\",\"mode\":\"add\"}",
       {},
       {"odd/Caf\xC3\xA9 \xC3\x9Cn\xC3\xAF"
        "code.flac"},
       nullptr},
      {"next after the current song",
       {aurora1, aurora2, aurora3},
       {"play 1", "stop"},
       R"(MPD_API_QUEUE_ADD,{"uri":"albums/Basalt","mode":"next"})",
       {},
       {aurora1, aurora2, basalt1, basalt2, aurora3},
       [&] { EXPECT_EQ(priorities(), Files(5, "0")); }},
      {"next without a current song goes to the front",
       {aurora1, aurora2},
       {},
       R"(MPD_API_QUEUE_ADD,{"uri":"albums/Basalt/01 Stone.flac","mode":"next"})",
       {},
       {basalt1, aurora1, aurora2},
       nullptr},
      {"next in random mode also gets the top priority",
       {aurora1, aurora2, aurora3},
       {"random 1", "play 0", "stop"},
       R"(MPD_API_QUEUE_ADD,{"uri":"albums/Basalt","mode":"next"})",
       {},
       {aurora1, basalt1, basalt2, aurora2, aurora3},
       [&] {
         EXPECT_EQ(priorities(), (Files{"0", "255", "255", "0", "0"}));
       }},
      {"replace plays the first song added and runs the isolate hook",
       {aurora1, aurora2},
       {"play 1"},
       R"(MPD_API_QUEUE_ADD,{"uri":"long","mode":"replace"})",
       {},
       {longsong},
       [&] {
         EXPECT_EQ(status("state"), "play");
         EXPECT_EQ(status("song"), "0");
         EXPECT_TRUE(hooked("isolate"));
       }},
      {"replace on an empty queue",
       {},
       {},
       R"(MPD_API_QUEUE_ADD,{"uri":"albums/Basalt","mode":"replace"})",
       {},
       {basalt1, basalt2},
       [&] { EXPECT_EQ(status("song"), "0"); }},
      {"a refused replace leaves the queue as it was",
       {aurora1, aurora2},
       {"play 1", "pause 1"},
       R"(MPD_API_QUEUE_ADD,{"uri":"no/such/song.flac","mode":"replace"})",
       {command_error("No such directory")},
       {aurora1, aurora2},
       [&] {
         EXPECT_EQ(status("song"), "1");
         EXPECT_EQ(status("state"), "pause");
         EXPECT_FALSE(hooked("isolate"));
       }},
      {"a replace that finds nothing leaves the queue as it was",
       {aurora1},
       {},
       R"(MPD_API_QUEUE_ADD,{"search":{"any":"no such tune"},"mode":"replace"})",
       {command_error("MPD_API_QUEUE_ADD: no songs were added")},
       {aurora1},
       [&] { EXPECT_FALSE(hooked("isolate")); }},
      // The fixture's "Mixed": Stone, the quote song and Rain.
      {"replace with a stored playlist",
       {aurora1},
       {},
       R"(MPD_API_QUEUE_ADD,{"playlist":"Mixed","mode":"replace"})",
       {},
       {basalt1, "odd/quote.flac", cirrus2},
       [&] {
         EXPECT_EQ(status("song"), "0");
         EXPECT_TRUE(hooked("isolate"));
       }},
      {"a playlist that is not there leaves the queue as it was",
       {aurora1, aurora2},
       {},
       R"(MPD_API_QUEUE_ADD,{"playlist":"Gone","mode":"replace"})",
       {command_error("No such playlist")},
       {aurora1, aurora2},
       [&] { EXPECT_FALSE(hooked("isolate")); }},
      {"a stored playlist next, with no current song: at the front",
       {aurora1},
       {},
       R"(MPD_API_QUEUE_ADD,{"mode":"next","playlist":"Mixed"})",
       {},
       {basalt1, "odd/quote.flac", cirrus2, aurora1},
       nullptr},
      {"a refused next",
       {aurora1},
       {},
       R"(MPD_API_QUEUE_ADD,{"uri":"no/such","mode":"next"})",
       {command_error("No such directory")},
       {aurora1},
       nullptr},
      {"search on any tag adds the 301 songs the search shows",
       {},
       {},
       R"(MPD_API_QUEUE_ADD,{"search":{"any":"zenith"},"mode":"add"})",
       {},
       hits301,
       nullptr},
      {"search on a tag, next",
       {aurora1, aurora2},
       {"play 0", "stop"},
       R"(MPD_API_QUEUE_ADD,{"search":{"tag":1,"text":"cleo"},"mode":"next"})",
       {},
       {aurora1, cirrus1, cirrus2, aurora2},
       nullptr},
      // Code 8 is not a tag of the search form: the title is searched.
      {"search code 8 searches the title",
       {},
       {},
       R"(MPD_API_QUEUE_ADD,{"search":{"tag":8,"text":"Dawn"},"mode":"add"})",
       {},
       {aurora1},
       nullptr},
      // The songs a library filter finds, in the library's order (disc,
      // then track); Ada Lane's songs carry no AlbumArtist, so MPD finds
      // them by her Artist.
      {"find add",
       {basalt1},
       {},
       R"(MPD_API_QUEUE_ADD,{"find":{"AlbumArtist":"Ada Lane","Album":"Aurora"},"mode":"add"})",
       {},
       {basalt1, aurora1, aurora2, aurora3},
       nullptr},
      {"find next",
       {basalt1, basalt2},
       {"play 0", "stop"},
       R"(MPD_API_QUEUE_ADD,{"find":{"Album":"Aurora"},"mode":"next"})",
       {},
       {basalt1, aurora1, aurora2, aurora3, basalt2},
       nullptr},
      {"find replace",
       {basalt1},
       {},
       R"(MPD_API_QUEUE_ADD,{"find":{"Genre":"Ambient"},"mode":"replace"})",
       {},
       {cirrus1, cirrus2},
       [&] {
         EXPECT_EQ(status("song"), "0");
         EXPECT_TRUE(hooked("isolate"));
       }},
      {"a find replace that finds nothing leaves the queue as it was",
       {basalt1},
       {},
       R"(MPD_API_QUEUE_ADD,{"find":{"Album":"No Such Album"},"mode":"replace"})",
       {command_error("MPD_API_QUEUE_ADD: no songs were added")},
       {basalt1},
       nullptr},
      {"search replace",
       {aurora1, aurora2},
       {},
       R"(MPD_API_QUEUE_ADD,{"search":{"tag":2,"text":"Basalt"},"mode":"replace"})",
       {},
       {basalt1, basalt2},
       [&] {
         EXPECT_EQ(status("song"), "0");
         EXPECT_TRUE(hooked("isolate"));
       }},
  };

  WsClient ws;
  ASSERT_TRUE(env_->open(ws));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(mpd().set_queue(c.queue));
    // A replace starts playback, and the fixture's tones last 1 to 3 s:
    // single and repeat keep MPD on the song it started with until the
    // check, however slow the machine. Single alone keeps a set-up's
    // "play N" from handing MPD's player the song after N, which a busy
    // machine was seen to make current before the "stop" that follows (and
    // a set-up that still meets it is made again).
    const bool replace = c.text.find("\"replace\"") != std::string::npos;
    std::vector<std::string> setup = {
        "stop", "random 0", replace ? "repeat 1" : "repeat 0", "single 1"};
    setup.insert(setup.end(), c.setup.begin(), c.setup.end());
    // The song a set-up plays is MPD's current one when the command comes.
    std::string played;
    for (const std::string &line : c.setup)
      if (line.rfind("play ", 0) == 0) played = line.substr(5);
    for (int i = 0; i < 3; i++) {
      mpd().command(setup);
      if (played.empty() || status("song") == played) break;
    }
    if (!played.empty()) {
      ASSERT_EQ(status("song"), played) << "after the set-up";
    }
    env_->events.clear();
    EXPECT_EQ(send_and_settle(ws, c.text), c.replies) << c.text;
    EXPECT_EQ(files(), c.after);
    // Only a replace starts playback, and with it the isolate hook.
    if (!replace) {
      EXPECT_FALSE(hooked("isolate"));
      EXPECT_EQ(mpd().status_field("state"), "stop");
    }
    if (c.check) c.check();
  }
  mpd().command({"stop", "random 0", "repeat 0", "single 0", "clear"});
}

// A text that is not an object of the right shape is answered with what is
// wrong, and nothing reaches MPD.
TEST_F(QueueAdd, MalformedTextsAreAnsweredWithWhatIsWrong) {
  struct {
    std::string text;
    std::string problem;
  } cases[] = {
      {"MPD_API_QUEUE_ADD", "not a JSON object"},
      {"MPD_API_QUEUE_ADD,", "not a JSON object"},
      {"MPD_API_QUEUE_ADDX,{}", "not a JSON object"},
      {"MPD_API_QUEUE_ADD,[1]", "not a JSON object"},
      {"MPD_API_QUEUE_ADD,\"uri\"", "not a JSON object"},
      {R"(MPD_API_QUEUE_ADD,{"uri":"a","mode":"add"} x)", "not a JSON object"},
      {R"(MPD_API_QUEUE_ADD,{"uri":"a","mode":"add",})", "not a JSON object"},
      {R"(MPD_API_QUEUE_ADD,{"uri":"a)", "not a JSON object"},
      // A lone surrogate stands for no character.
      {R"(MPD_API_QUEUE_ADD,{"uri":"\udc00","mode":"add"})",
       "not a JSON object"},
      {"MPD_API_QUEUE_ADD,{}", R"(\"uri\" is missing)"},
      {R"(MPD_API_QUEUE_ADD,{"find":"Aurora","mode":"add"})",
       R"(\"find\" must be an object)"},
      {R"(MPD_API_QUEUE_ADD,{"find":{"Mood":"calm"},"mode":"add"})",
       R"(\"find.Mood\" is not a tag)"},
      {R"(MPD_API_QUEUE_ADD,{"uri":"a","find":{},"mode":"add"})",
       R"(\"find\" cannot go with \"uri\")"},
      {R"(MPD_API_QUEUE_ADD,{"playlist":"Mixed","find":{},"mode":"add"})",
       R"(\"playlist\" cannot go with \"find\")"},
      {R"(MPD_API_QUEUE_ADD,{"playlist":"","mode":"add"})",
       R"(\"playlist\" is empty)"},
      {R"(MPD_API_QUEUE_ADD,{"mode":"add"})", R"(\"uri\" is missing)"},
      {R"(MPD_API_QUEUE_ADD,{"uri":"albums"})", R"(\"mode\" is missing)"},
      {R"(MPD_API_QUEUE_ADD,{"uri":"albums","mode":"later"})",
       R"(\"mode\" must be add, next or replace)"},
      {R"(MPD_API_QUEUE_ADD,{"uri":"albums","mode":1})",
       R"(\"mode\" must be add, next or replace)"},
      {R"(MPD_API_QUEUE_ADD,{"uri":5,"mode":"add"})",
       R"(\"uri\" must be a string)"},
      {R"(MPD_API_QUEUE_ADD,{"uri":null,"mode":"add"})",
       R"(\"uri\" must be a string)"},
      {R"(MPD_API_QUEUE_ADD,{"uri":"","mode":"add"})", R"(\"uri\" is empty)"},
      {R"(MPD_API_QUEUE_ADD,{"uri":"a\nclear","mode":"add"})",
       R"(\"uri\" must not contain a line feed)"},
      {R"(MPD_API_QUEUE_ADD,{"uri":"a\u0000b","mode":"add"})",
       R"(\"uri\" must not contain a NUL character)"},
      {R"(MPD_API_QUEUE_ADD,{"uri":"albums","mode":"add","pos":1})",
       R"(\"pos\" is unknown)"},
      {R"(MPD_API_QUEUE_ADD,{"uri":"albums","mode":"add","a\"b\\c":1})",
       R"(\"a\"b\\c\" is unknown)"},
      {R"(MPD_API_QUEUE_ADD,{"uri":"a","search":{"any":"x"},"mode":"add"})",
       R"(\"search\" cannot go with \"uri\")"},
      {R"(MPD_API_QUEUE_ADD,{"search":"x","mode":"add"})",
       R"(\"search\" must be an object)"},
      {R"(MPD_API_QUEUE_ADD,{"search":{},"mode":"add"})",
       R"(\"search\" must hold \"any\", or \"tag\" and \"text\")"},
      {R"(MPD_API_QUEUE_ADD,{"search":{"any":"x","tag":1},"mode":"add"})",
       R"(\"search.tag\" is unknown)"},
      {R"(MPD_API_QUEUE_ADD,{"search":{"any":7},"mode":"add"})",
       R"(\"search.any\" must be a string)"},
      {R"(MPD_API_QUEUE_ADD,{"search":{"any":""},"mode":"add"})",
       R"(\"search.any\" is empty)"},
      {R"(MPD_API_QUEUE_ADD,{"search":{"tag":1},"mode":"add"})",
       R"(\"search.text\" is missing)"},
      {R"(MPD_API_QUEUE_ADD,{"search":{"text":"x"},"mode":"add"})",
       R"(\"search.tag\" is missing)"},
      {R"(MPD_API_QUEUE_ADD,{"search":{"tag":"1","text":"x"},"mode":"add"})",
       R"(\"search.tag\" must be a whole number)"},
      {R"(MPD_API_QUEUE_ADD,{"search":{"tag":1.5,"text":"x"},"mode":"add"})",
       R"(\"search.tag\" must be a whole number)"},
  };
  ASSERT_TRUE(mpd().set_queue({aurora1}));
  WsClient ws;
  ASSERT_TRUE(env_->open(ws));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(send_and_settle(ws, c.text),
              Files{command_error("MPD_API_QUEUE_ADD: " + c.problem)});
  }
  EXPECT_EQ(files(), Files{aurora1});
}

} // namespace

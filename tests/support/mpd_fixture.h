// A real MPD server for tests: Debian's mpd on 127.0.0.1 with two null
// outputs (software mixer, so volume works), started in a fresh temporary
// directory by tools/mpd_sandbox.sh over the generated library of
// tools/make_library.sh. The destructor always stops it.
//
// The generated library (paths relative to the music directory; every song
// is a short FLAC tone):
//   albums/Aurora/01 Dawn.flac, 02 Noon.flac, 03 Dusk.flac
//       artist "Ada Lane", album "Aurora", 3 s each
//   albums/Basalt/01 Stone.flac, 02 Sand.flac
//       artist "Bo Ruiz", album "Basalt", 2 s each
//   albums/Cirrus/01 Cloud.flac, 02 Rain.flac
//       artist "Cleo Marsh", album "Cirrus", album artist "Various Skies",
//       genre "Ambient", composer "Dora Quill", performer "Eli Brook", 1 s
//   Pictures (copies of tools/library/): Aurora's songs embed
//       aurora-embedded.jpg, albums/Basalt/cover.jpg is basalt-cover.jpg,
//       Cirrus's songs embed cirrus-embedded.png and albums/Cirrus/cover.jpg
//       is cirrus-cover.jpg; nothing else has a picture.
//   odd/no title.flac        artist, album "Oddities", no title tag
//   odd/no artist.flac       title "Nobody Sings", album "Oddities"
//   odd/no album.flac        title "Loose Track", artist "Ada Lane"
//   odd/quote.flac           title: Say "hi" \ now<TAB>then, album "Oddities"
//                            (MPD turns the tab into a blank: it replaces
//                            control characters in tags)
//   odd/Café Ünïcode.flac    title "Ça va — été", artist "Björk Ångström",
//                            album "Oddities"
//   odd/long album 1.flac, odd/long album 2.flac
//                            the same album text of 4088 bytes, the longest
//                            that libmpdclient can receive (its reply lines
//                            are limited to 4096 bytes); see
//                            mpd_fixture_long_album()
//   a+b c/x+y z.flac         title "Plus Space", "+" and blanks in both names
//   only_dirs/d1/, d2/, d3/  only subdirectories, each with one song "t.flac"
//   many/0001.flac .. 1200.flac   1200 entries, no title tag, artist
//                            "Manifold", album "Many" (hard links, 1 s)
//   exact500/001.flac .. 500.flac  exactly 500 entries, artist "Quincunx",
//                            album "Five Hundred", no title tag
//   hits300/001..300.flac    300 songs, artist "Tercet", album "Hits"
//   hits301/001..301.flac    301 songs, artist "Zenith", album "Hits"
//   long/Steady Tone.flac    title "Steady Tone", artist "Ada Lane",
//                            album "Long Player", 600 s (for play/pause tests)
//   big/001..520.flac        only with `big`: 520 songs, album "Big",
//                            artist "Bigband", titles of about 300 bytes
//                            (500 of them overflow a 102400-byte listing)
// Stored playlists: "Favourites" (Aurora 01-03), "Mixed" (Basalt 01,
// odd/quote.flac, Cirrus 02).
// Outputs: id 0 "Null A", id 1 named: Null "B\ out  (quotation mark and
// backslash), both enabled, software mixer (MpdOptions::no_mixer: none).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The album text of odd/long album 1.flac and 2.flac: "Long Album " and
// then "x" repeated up to 4088 bytes.
std::string mpd_fixture_long_album();

// The name of output 1 as MPD reports it.
#define MPD_FIXTURE_OUTPUT1_NAME "Null \"B\\ out"

struct MpdOptions {
  std::string password;    // when set, MPD admits nothing without it
  bool big = false;        // also generate big/ (520 long-titled songs)
  bool no_mixer = false;   // outputs without mixer: no volume in the status
                           // (libmpdclient then reports -1)
  int max_connections = 0; // clients MPD admits at once; 0: MPD's default
  // A database file of songs without audio files (make_mpd_db) to serve in
  // place of the generated library, e.g. mpd_fixture_large_database().
  std::string database = {};
  int max_playlist_length = 0; // 0: MPD's default (16384)
};

// The 100,000-song database of tools/make_mpd_db.cpp ("big"): written once
// per test program (about 0.4 s, 47 MB under the temporary directory,
// removed at exit); MPD loads it in about a second.
const std::string &mpd_fixture_large_database();
// Writes a database of the songs in `lines` (uri TAB Tag=Value ..., see
// tools/make_mpd_db.cpp) to `file`. False on failure.
bool mpd_fixture_write_database(const std::string &file,
                                const std::vector<std::string> &lines);

class MpdFixture {
public:
  // Creates the temporary directory (dir()); starts nothing.
  MpdFixture();
  // Stops MPD and removes dir() (kept when KELP_KEEP_TEST_DIRS is set).
  ~MpdFixture();
  MpdFixture(const MpdFixture &) = delete;
  MpdFixture &operator=(const MpdFixture &) = delete;

  // Starts MPD and waits until it answers and its database is loaded. The
  // first start on a machine generates the library (a few seconds); later
  // starts reuse the cached copy. False on failure (see log()).
  bool start(const MpdOptions &options = {});
  // Before start(): serve `dir` (a test's own music directory holding at
  // least one song) in place of the generated library.
  void use_music_dir(const std::string &dir) { music_ = dir; }
  // Stops MPD cleanly (SIGTERM, waits for its exit). Idempotent. The port
  // stays reserved for this fixture (no other sandbox takes it) until the
  // fixture is destroyed, so nothing answers there until restart().
  void stop();
  // Starts it again after stop() or kill(): same port, same database,
  // same options. The queue is not kept.
  bool restart();
  // SIGKILL, no clean-up by MPD; the port stops answering at once.
  void kill();
  bool running() const;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string &dir() const { return dir_; }
  // dir()/music: the music directory (a link to the cached library).
  std::string music_dir() const { return dir_ + "/music"; }
  // dir()/playlists: MPD's playlist directory (writable).
  std::string playlist_dir() const { return dir_ + "/playlists"; }
  const std::string &password() const { return options_.password; }
  // MPD's log so far.
  std::string log() const;

  // Runs `mpc -h [PW@]127.0.0.1 -p PORT args...` (argument vector, no
  // shell; 10 s time-out) and returns its stdout. `status`, when given,
  // receives the exit status (-1 on time-out).
  std::string mpc(const std::vector<std::string> &args,
                  int *status = nullptr) const;
  // Sends raw MPD protocol lines (each without line feed) on one new
  // connection, after the password if any, and returns everything MPD
  // answered to them up to the last "OK" or "ACK ..." line (5 s time-out).
  std::string command(const std::vector<std::string> &lines) const;
  // One field of "status" (e.g. "state", "volume", "songid"), "" if absent.
  std::string status_field(const std::string &name) const;

  // Fills the queue: clears it and adds each URI (file or directory).
  bool set_queue(const std::vector<std::string> &uris) const;

private:
  bool run_sandbox(const std::vector<std::string> &extra);

  std::string dir_;
  MpdOptions options_;
  std::string music_;
  int port_ = 0;
  pid_t pid_ = -1;
};

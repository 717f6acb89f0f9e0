// A small library of songs without audio files for the library tests
// (make_mpd_db's song lines): names whose order a person expects differs
// from their bytes, sort tags, songs without AlbumArtist or any tag, discs
// and tracks, and album and artist texts that would take a request apart
// if they were not quoted exactly once.
#pragma once

#include <string>
#include <vector>

namespace {

// Values that MPD's protocol or a filter expression would take apart if
// they were not quoted exactly once.
const char *const kHostileAlbum = "Say \"Hi\" \\ (Artist == \"x\") 'yes'";
const char *const kHostileArtist = "Back\\slash\" OR (Album != \"\")";

inline std::vector<std::string> library_songs() {
  std::vector<std::string> songs = {
      // Album artists, sorted as a person expects: case and accents make no
      // difference, "The " is passed over, sort tags win.
      "lib/zed/1.flac\tArtist=zed\tAlbumArtist=zed\tAlbum=Zeta\tDate=1990\t"
      "Genre=Rock\tTrack=1",
      "lib/bjork/1.flac\tArtist=Björk\tAlbumArtist=Björk\tAlbum=Vespertine\t"
      "Date=2001\tGenre=Électronique\tTrack=2/12",
      "lib/bjork/2.flac\tArtist=Björk\tAlbumArtist=Björk\tAlbum=Vespertine\t"
      "Date=2001\tGenre=Électronique\tTrack=1/12",
      "lib/bjork/3.flac\tArtist=Björk\tAlbumArtist=Björk\tAlbum=debut\t"
      "Date=1993\tGenre=Pop\tTrack=1",
      "lib/beatles/1.flac\tArtist=The Beatles\tAlbumArtist=The Beatles\t"
      "Album=Abbey Road\tDate=1969\tGenre=Rock\tTrack=1",
      "lib/adele/1.flac\tArtist=adele\tAlbumArtist=adele\tAlbum=25\t"
      "Date=2015\tGenre=Pop",
      "lib/who/1.flac\tArtist=Dr. Who\tAlbumArtist=Dr. Who\t"
      "AlbumArtistSort=Who, Dr.\tAlbum=Tardis\tAlbumSort=Box\tDate=1963",
      // No AlbumArtist: counted under the Artist.
      "lib/clara/1.flac\tArtist=Clara Ñ\tAlbum=Solo\tDate=2010\t"
      "Composer=Frédéric",
      // Discs and tracks.
      "lib/box/d2t1.flac\tArtist=Émile\tAlbumArtist=Émile\tAlbum=Box Set\t"
      "Disc=2/2\tTrack=1/3\tTitle=Two One\tDate=2020",
      "lib/box/d1t10.flac\tArtist=Émile\tAlbumArtist=Émile\tAlbum=Box Set\t"
      "Disc=1/2\tTrack=10\tTitle=One Ten\tDate=2020",
      "lib/box/d1t2.flac\tArtist=Émile\tAlbumArtist=Émile\tAlbum=Box Set\t"
      "Disc=1/2\tTrack=2\tTitle=One Two\tDate=2020\tTime=61",
      "lib/box/none.flac\tArtist=Émile\tAlbumArtist=Émile\tAlbum=Box Set\t"
      "Title=No Number\tDate=2020",
      // No tag at all but a title: empty values find it.
      "lib/bare.flac\tTitle=Bare",
  };
  songs.push_back(std::string("lib/odd/1.flac\tArtist=") + kHostileArtist +
                  "\tAlbumArtist=" + kHostileArtist +
                  "\tAlbum=" + kHostileAlbum + "\tTitle=Hostile");
  songs.push_back(std::string("lib/odd/2.flac\tArtist=") + kHostileArtist +
                  "\tAlbumArtist=" + kHostileArtist +
                  "\tAlbum=" + kHostileAlbum + " 2\tTitle=Near Miss");
  return songs;
}

} // namespace

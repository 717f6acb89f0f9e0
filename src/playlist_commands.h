// The stored playlists: listed, opened and edited from the page.
//
//   MPD_API_PLAYLISTS,{"offset": O}
//     -> {"type":"playlists","offset":O,"total":N,"data":[
//          {"name":"...","modified":"..."},...]}
//   MPD_API_PLAYLIST_SONGS,{"name": P, "offset": O}
//     -> {"type":"playlist","name":P,"offset":O,"total":N,"data":[
//          {"type":"song","uri":"...","title":"...","artist":"...",
//           "album":"...","duration":D},...]}
//   MPD_API_PLAYLIST_EDIT,{"op": OP, "name": P, ...}
//     "delete"                          deletes P           -> "playlists"
//     "rename", "to": Q                 renames P to Q      -> "playlists"
//     "add", "uri": U                   appends a song or a whole directory
//                                       to P (made when it does not exist)
//                                                           -> "playlist" P
//     "add", "find": F                  appends the songs that the filter F
//                                       finds (as MPD_API_QUEUE_ADD's
//                                       "find"), in the library's order
//                                                           -> "playlist" P
//     "remove", "pos": I                removes entry I (from 0) of P
//                                                           -> "playlist" P
//     "save"                            stores the queue as P; MPD refuses a
//                                       name that exists    -> "playlists"
//     "save", "replace": true           the same, replacing P when it exists
//                                       (P is kept until the new copy is
//                                       stored)             -> "playlists"
//
// "offset" (from 0) is optional everywhere, 0 when absent; the edits take
// it for the listing they answer with. A listing holds at most 500 entries
// and at most 102400 bytes; N counts them all, and the next page starts at
// offset + the number of entries sent. "playlists" is sorted by name as a
// person reads it: case ignored, and the marks of Latin letters ("Ärzte"
// next to "Arzt"), runs of digits by their value ("Mix 9" before "Mix 10").
// "modified" is MPD's time stamp as MPD gives it (ISO 8601, UTC). A playlist's
// songs stand in its order; "title" falls back to the last part of the uri,
// "artist" and "album" to "-", "duration" is in whole seconds (0 when unknown).
//
// Names and uris are whole JSON strings: commas, quotation marks,
// backslashes and any UTF-8 reach MPD unchanged. Malformed texts get a
// named error (command_json.h), e.g. "op" must be delete, rename, add,
// remove or save, "to" is missing, "pos" must be a whole number from 0 to
// 4294967295; MPD's refusals ("No such playlist", "Playlist already
// exists", "Bad song index") go through the dispatcher's error rule and
// replace the listing; a "find" that finds nothing is answered "no songs
// were found".
#pragma once

#include "command_args.h"

command_handler cmd_playlists;
command_handler cmd_playlist_songs;
command_handler cmd_playlist_edit;

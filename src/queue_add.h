// Adding to the queue from the page's song, folder and search rows, with
// the place the songs go to.
//
//   MPD_API_QUEUE_ADD,{"uri": U, "mode": M}
//   MPD_API_QUEUE_ADD,{"search": {"any": T}, "mode": M}
//   MPD_API_QUEUE_ADD,{"search": {"tag": N, "text": T}, "mode": M}
//   MPD_API_QUEUE_ADD,{"find": {filter}, "mode": M}
//   MPD_API_QUEUE_ADD,{"playlist": P, "mode": M}
//
// U is a song, a directory (added whole, in MPD's order) or a stream URL.
// The search form adds what the same search shows the page: the first 301
// songs of MPD's search on any tag for T, or on the tag of code N (the tag
// codes of "MPD_API_SEARCH2": 1 artist, 2 album, 3 album artist, 4 title,
// 7 genre, 9 composer, 10 performer, any other the title). The find form
// adds the songs of an artist, album or genre: what MPD_API_LIBRARY_SONGS
// lists for the filter (library_commands.h), in its order (disc, then
// track), added by uri. The playlist form adds the stored playlist P whole,
// in its order (so "replace" keeps the queue when P cannot be loaded).
// M is one of
//   "add"      at the end of the queue;
//   "next"     right after the current song (at position 0 when there is
//              none); in random mode the songs also get the top priority
//              (255), so that they really play next;
//   "replace"  at the end, then the old entries are deleted and the first
//              song added plays (then the isolate hook runs, as after
//              "MPD_API_ADD_PLAY_TRACK"). When MPD refuses the add, the
//              queue stays as it was; when the add brought no song, too,
//              and the page gets "MPD_API_QUEUE_ADD: no songs were added".
// Nothing is sent on success: the push shows the new queue. A malformed
// text gets a named error (command_json.h), for example
//   "uri" is missing, "mode" must be add, next or replace,
//   "search" cannot go with "uri", "search" must hold "any", or "tag" and
//   "text", "search.text" is missing;
// MPD's refusals go through the dispatcher's error rule.
#pragma once

#include "command_args.h"

command_handler cmd_queue_add;

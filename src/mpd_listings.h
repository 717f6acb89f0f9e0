// The "queue", "browse" and "search" listings. Each builds into `buffer`
// (OUT_BUF_SIZE bytes) and returns the message length.
#pragma once

#include <stdint.h>

#include <mpd/tag.h>

// The songs a search shows, and so the songs a search adds to the queue.
#define SEARCH_MAX_SONGS 301

int mpd_put_queue(char *buffer, uint32_t offset);
int mpd_put_browse(char *buffer, const char *path, uint32_t offset);
int mpd_search(char *buffer, const char *searchstr);
int mpd_search_any(char *buffer, int tag_code, const char *searchstr);
// Writes the results of the search just committed; returns the position
// just past the message.
char *mpd_search_after(char *buffer);

// The tag that a search form's tag code searches (the code of
// "MPD_API_SEARCH2": libmpdclient's tag plus one for the seven tags the
// page offers, the title for every other code).
enum mpd_tag_type mpd_search_tag_of(int code);

// Asks the kernel to acknowledge MPD's answer to the request just sent at
// once, so that a long answer is not held back by a delayed ACK.
void mpd_ack_answer_at_once(void);

// The "queue", "browse" and "search" listings. Each builds into `buffer`
// (OUT_BUF_SIZE bytes) and returns the message length.
#pragma once

#include <stdint.h>

int mpd_put_queue(char *buffer, uint32_t offset);
int mpd_put_browse(char *buffer, const char *path, uint32_t offset);
int mpd_search(char *buffer, const char *searchstr);
int mpd_search_any(char *buffer, int tag_code, const char *searchstr);
// Writes the results of the search just committed; returns the position
// just past the message.
char *mpd_search_after(char *buffer);

// STUB: replaced by the queue, browse and search listings.
#include "mpd_listings.h"
int mpd_put_queue(char *, uint32_t) { return 0; }
int mpd_put_browse(char *, const char *, uint32_t) { return 0; }
int mpd_search(char *, const char *) { return 0; }
int mpd_search_any(char *, int, const char *) { return 0; }
char *mpd_search_after(char *buffer) { return buffer; }

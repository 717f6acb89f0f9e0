// STUB: replaced by the MPD link state machine.
#include "mpd_link.h"
void mpd_poll(struct mg_server *) {}
void mpd_disconnect(void) {}
void push_to_client(struct mg_connection *) {}
int mpd_put_state(char *, int *, uint32_t *) { return 0; }

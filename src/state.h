// The process-wide state record and the MPD link states.
#pragma once

#include <stdint.h>

struct mpd_connection;

#define OUT_BUF_SIZE 102400
#define MAX_ELEMENTS_PER_PAGE 500

enum link_states {
  LINK_CONNECT = 0,   // no connection: the next tick connects
  LINK_FAILED = 1,    // a connect or request failed: the next tick drops
  LINK_ONLINE = 2,    // connected and usable
  LINK_RECONNECT = 3, // a new password was set: the next tick drops
  LINK_CLOSE = 4,     // the process is ending
};

struct t_mpd {
  int port;
  char host[128];
  char *password; // heap copy, or nullptr
  char nas_share[128];
  char nas_user[64];
  char nas_password[64];
  struct mpd_connection *conn;
  int link_state; // written by the link (mpd_link) only
  char out_buf[OUT_BUF_SIZE];
  int out_len;
  int last_song_id;
  uint32_t last_queue_version;
};

extern struct t_mpd mpd;
